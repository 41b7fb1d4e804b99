/*
 * Holds the application's settings and the state of its current run behind one shared object. The
 * settings keep no copy here: each getter asks the user defaults or a property list in the config
 * folder, and turns an absent value, or one it cannot use, into a default, an empty result or
 * none. Compound changes and property-list access run under mutex_, which the Modify methods may
 * take twice on one thread, while the three hooks have their own lock. SetIsFirstLaunch has to run
 * before other code relies on the config file, because it moves a damaged one aside and puts the
 * template in its place.
 */
#include "foundation/GlobalInfo.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "foundation/StringCipher.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/record/RecordJson.h"
#include "platform/store/KeptAside.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"

namespace {

using platform::WallTime;
using platform::record::Json;
using platform::store::PlistValue;

// Key under which the pass phrase for EncryptString and DecryptString is kept in the user
// defaults.
constexpr char kStringCipherPassPhraseKey[] = "StringCipherPassPhrase";
constexpr char kDefaultStringCipherPassPhrase[] = "qomatel";
constexpr char kDefaultProductName[] = "Corvane Updater";

platform::store::UserDefaults& Defaults() { return platform::store::UserDefaults::Standard(); }

// The fallback stands in whenever the defaults yield no integer for the key. No range is checked
// here; the interval settings add their bounds in IntervalKey.
std::int64_t IntegerSetting(const char* key, std::int64_t fallback) {
    return Defaults().Integer(key).value_or(fallback);
}

bool BoolSetting(const char* key, bool fallback) { return Defaults().Bool(key).value_or(fallback); }

// Intervals in seconds come from the settings file or from the service: none is longer than
// kLongestInterval. A switch reads 0 or less as off (or manual only), kept as -1 or 0; a plain interval
// of 0 or less is none at all and reads as its default.
std::int64_t SwitchInterval(std::int64_t seconds) {
    // For example -5 becomes -1, while 0 and -1 stay as they are, so a caller can still tell the
    // two "off" values apart. A value above kLongestInterval is cut down to it.
    return std::clamp<std::int64_t>(seconds, -1, GlobalInfo::kLongestInterval);
}
// With a fallback of 300, both 0 and -20 give 300, and 45 stays 45. Only the upper limit is
// applied to a positive value, so even one second is accepted.
std::int64_t PlainInterval(std::int64_t seconds, std::int64_t fallback) {
    return seconds <= 0 ? fallback : std::min(seconds, GlobalInfo::kLongestInterval);
}

// One interval setting: its key, its default and the rule that bounds it. The same rule is applied
// when reading and when writing, so a value put into the settings by other means is bounded too
// before a caller sees it.
struct IntervalKey {
    const char* key;
    std::int64_t fallback;
    bool switches;  // 0 or less turns it off
    std::int64_t Bounded(std::int64_t seconds) const {
        // A switch keeps 0 and below as "off", so its fallback serves only when nothing is stored.
        // A plain interval uses the fallback for stored values of 0 or less as well.
        return switches ? SwitchInterval(seconds) : PlainInterval(seconds, fallback);
    }
    std::int64_t Read() const { return Bounded(IntegerSetting(key, fallback)); }
    // The bounded value is what gets stored: writing 0 to a plain interval stores its fallback,
    // and writing -7 to a switch stores -1.
    void Write(std::int64_t seconds) const { Defaults().Set(key, Bounded(seconds)); }
};

// 2419200 seconds are 28 days. The last member tells whether 0 or less is kept as "off" (true) or
// replaced by the default (false).
constexpr IntervalKey kSoftwareUpdateCheck{"SoftwareUpdateCheckOption", 2419200, true};
constexpr IntervalKey kSoftwareUpdateCheckCritical{"SoftwareUpdateCheckCriticalOption", 3600, true};
// One day (86400 seconds) by default. Unlike the two checks above it cannot be turned off: 0 or
// less reads as one day again.
constexpr IntervalKey kSoftwareUpdateNextCheckCritical{"SoftwareUpdateNextCheckCriticalOption", 86400, false};
// 604800 seconds are 7 days.
constexpr IntervalKey kFirmwareUpdateCheck{"FirmwareUpdateCheckOption", 604800, true};
constexpr IntervalKey kDriverUpdateCheck{"DriverUpdateCheckOption", 3600, true};
constexpr IntervalKey kDatabaseCheck{"DatabaseCheckTimeout", 300, false};
constexpr IntervalKey kDeleteFirmwares{"DeleteFirmwaresTimeout", 20, false};

// An integer outside the enumeration reads as the default.
template <typename E>
E EnumSetting(const char* key, E fallback) {
    // Two cases end at the fallback: no integer under the key, and an integer that E::FromRawValue
    // does not accept. The stored value is left alone in both, so nothing is repaired by reading.
    if (auto raw = Defaults().Integer(key)) {
        if (auto value = E::FromRawValue(*raw)) return *value;
    }
    return fallback;
}

// An absent date reads as the present moment, taken anew at each call, so two reads before the
// first store can differ. Something other than a date under the key gives none, which callers have
// to handle apart from the absent case.
std::optional<WallTime> DateSetting(const char* key) {
    auto stored = Defaults().Object(key);
    if (!stored) return platform::WallNow();
    if (const auto* date = std::get_if<WallTime>(&*stored)) return *date;
    return std::nullopt;
}

// Setting none does not clear the key: it stores the present moment, which from then on is a fixed
// date and no longer moves with each read.
void SetDateSetting(const char* key, const std::optional<WallTime>& value) {
    Defaults().Set(key, value.value_or(platform::WallNow()));
}

// A stored string that is anything but absent; none when something else is stored.
std::optional<std::string> TextSetting(const char* key, const char* fallback) {
    // Object is asked first because String alone gives none both for an absent key and for a value
    // of another kind, and only the absent key may take the fallback.
    if (!Defaults().Object(key)) return std::string(fallback);
    return Defaults().String(key);
}

// The JSON object stored as text under `key`; none when there is no such text or it is no object.
std::optional<Json> JsonObjectSetting(const char* key) {
    auto text = Defaults().String(key);
    if (!text) return std::nullopt;
    Json parsed = platform::record::ParseJson(*text);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// No object is written as an empty text, so the key stays in the defaults instead of being
// removed. JsonObjectSetting is the reading side.
void SetJsonObjectSetting(const char* key, const std::optional<Json>& object) {
    std::string text;
    if (object) {
        try {
            // The text is indented by two blanks. The dump throws on a string that is not valid
            // UTF-8, hence the try block around it.
            text = object->dump(2);
        } catch (const Json::exception&) {
            text.clear();  // a text that is not UTF-8 cannot be written: the empty text is
        }
    }
    Defaults().Set(key, text);
}

// The platform's reading of a text as a truth value: after blanks, a sign and zeros, "Y", "y", "T",
// "t" or a digit 1 to 9 mean true.
bool TextAsBool(std::string_view text) {
    // For example "  -01" skips the blanks, the sign and the zero and ends at "1", which is true.
    // "0" runs out of characters and is false, and "false" stops at "f", which is false too. Only
    // the first character that remains counts, so "true" and "Yes" are both true.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// The bracket text: entries split at ";", each a name, "[" and items split at ",", each "key:value".
// Entries and items that do not split so are skipped; later entries of a name replace earlier ones.
template <typename Key, typename Value, typename ReadKey, typename ReadValue>
std::map<std::string, std::map<Key, Value>> ParseBrackets(const std::string& text, ReadKey readKey,
                                                          ReadValue readValue) {
    // For example "A[x:1,y:0];B[z:1]" gives A with x and y, and B with z. Bad parts are dropped
    // one by one, so a single broken item does not cost the rest of the text.
    std::map<std::string, std::map<Key, Value>> result;
    for (const std::string& piece : String::Split(text, ";")) {
        const auto parts = String::Split(piece, "[");
        // A piece without "[" or with more than one is skipped. This also drops the empty pieces
        // that a doubled or trailing ";" may leave.
        if (parts.size() != 2) continue;
        std::string items = parts[1];
        // Every "]" is removed, wherever it stands, so an entry that lacks its closing bracket is
        // still read.
        items.erase(std::remove(items.begin(), items.end(), ']'), items.end());
        std::map<Key, Value> inner;
        for (const std::string& item : String::Split(items, ",")) {
            const auto pair = String::Split(item, ":");
            if (pair.size() != 2) continue;
            auto key = readKey(pair[0]);
            // A key the reader refuses costs its own item only. Values have no such way out:
            // readValue has to give a value for any text.
            if (!key) continue;
            // Within one entry a repeated key takes its last value: "A[x:1,x:0]" leaves x with 0.
            inner.insert_or_assign(*key, readValue(pair[1]));
        }
        // A later entry replaces the whole inner map of the same name and is not merged into it:
        // "A[x:1,y:1];A[x:0]" leaves A with x alone. An entry without a usable item is not stored,
        // so it cannot wipe out an earlier one.
        if (!inner.empty()) result.insert_or_assign(parts[0], std::move(inner));
    }
    return result;
}

// Writes the form ParseBrackets reads, in the order of the map's keys. Nothing is escaped, so a
// name must not hold ";" or "[", and keys and values must hold none of ";", "[", "]", "," and ":",
// or they do not read back as written.
template <typename Map, typename WriteKey, typename WriteValue>
std::string FormatBrackets(const Map& map, WriteKey writeKey, WriteValue writeValue) {
    std::string text;
    bool firstEntry = true;
    for (const auto& [name, inner] : map) {
        if (!firstEntry) text += ';';
        firstEntry = false;
        text += name;
        text += '[';
        bool firstItem = true;
        for (const auto& [key, value] : inner) {
            if (!firstItem) text += ',';
            firstItem = false;
            text += writeKey(key);
            text += ':';
            text += writeValue(value);
        }
        text += ']';
    }
    return text;
}

// The flags are written as words. TextAsBool reads them back by their first letter, so other words
// chosen here must still begin with a letter it takes the right way.
std::string FormatPromptMap(const GlobalInfo::PromptMap& map) {
    return FormatBrackets(
        map, [](const std::string& key) { return key; },
        [](bool value) { return std::string(value ? "true" : "false"); });
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus sign, so a leading "+" is taken off first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12a" stops before the end and gives none. An empty text
    // and a number too large for 64 bits give none as well, never a shortened value.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

// The object is created at the first call, which the language makes once even when threads race
// for it. It is never deleted, so code that still runs while the program's static objects are
// destroyed can go on using it.
GlobalInfo& GlobalInfo::SharedInstance() {
    static auto* instance = new GlobalInfo();
    return *instance;
}

// --- Hooks

std::shared_ptr<UserAnnouncer> GlobalInfo::appDelegate() const {
    // The hooks have a lock of their own, held just long enough to copy the pointer. Callers then
    // use their copy without the lock, so a slow or re-entrant hook blocks nobody, and the copy
    // keeps the object alive even when another thread sets a new one meanwhile.
    std::lock_guard guard(hooksMutex_);
    return appDelegate_;
}

void GlobalInfo::SetAppDelegate(std::shared_ptr<UserAnnouncer> announcer) {
    std::lock_guard guard(hooksMutex_);
    appDelegate_ = std::move(announcer);
}

std::shared_ptr<AvailableUpdateServices> GlobalInfo::UpdateServices() const {
    std::lock_guard guard(hooksMutex_);
    return updateServices_;
}

void GlobalInfo::SetUpdateServices(std::shared_ptr<AvailableUpdateServices> services) {
    std::lock_guard guard(hooksMutex_);
    updateServices_ = std::move(services);
}

std::shared_ptr<DefaultBrowserSource> GlobalInfo::BrowserSource() const {
    std::lock_guard guard(hooksMutex_);
    return browserSource_;
}

void GlobalInfo::SetBrowserSource(std::shared_ptr<DefaultBrowserSource> source) {
    std::lock_guard guard(hooksMutex_);
    browserSource_ = std::move(source);
}

// --- Announcements

void GlobalInfo::ShowToolTipMessage(const std::string& text) {
    TraceScope trace("GlobalInfo", "ShowToolTipMessage");
    // The level is asked first so that the text is put together only when it will be logged.
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("GlobalInfo ShowToolTipMessage(): Show tooltip: " + text);
    if (auto announcer = appDelegate()) {
        announcer->ShowNotification(text);
    } else {
        Logger::Warn("GlobalInfo ShowToolTipMessage(): no presenter, tooltip dropped");
    }
}

void GlobalInfo::RefreshNotifyMenu() {
    if (auto announcer = appDelegate()) announcer->RefreshNotifyMenu();
}

namespace {

// What a box gave: 1000 plus the index of the button, and whether the user chose it. The initial
// values stand when nothing could be shown, so 1000 alone does not prove that the first button was
// pressed.
struct BoxAnswer {
    std::int64_t value = 1000;
    bool answered = false;  // by the user
};

// Shows a box and waits for its answer, for ShowMessageBox and AskMessageBox. Without a message, a
// button list or a presenter it returns 1000, unanswered. When the program is ending it returns
// the last button's value, also unanswered. With three buttons, a press on the second (index 1)
// gives 1001, and a box closed by the program's end gives 1002.
BoxAnswer RunBox(const std::shared_ptr<UserAnnouncer>& announcer,
                 const std::optional<std::string>& messageText,
                 const std::optional<std::string>& informativeText,
                 const std::optional<std::vector<std::string>>& buttons, std::size_t defaultButton) {
    // The entry and exit lines are the ones this box has always written.
    Logger::Trace("ViewController ShowMessageBox(): Entering..");
    BoxAnswer answer;
    if (buttons && messageText) {
        if (Logger::IsEnabled(LogLevels::Debug))
            Logger::Debug("ViewController ShowMessageBox(): messageText = " + *messageText);
        // An empty informative text is passed on as none, so the presenter sees a single form of
        // "no second text".
        std::optional<std::string> informative;
        if (informativeText && !informativeText->empty()) {
            if (Logger::IsEnabled(LogLevels::Debug))
                Logger::Debug("ViewController ShowMessageBox(): informativeText = " + *informativeText);
            informative = informativeText;
        }
        // The check for an empty list comes first because size() is unsigned: taking 1 from 0
        // would wrap round to a huge number. An empty list gives 1000.
        const auto escape = 1000 + static_cast<std::int64_t>(buttons->empty() ? 0 : buttons->size() - 1);
        if (platform::IsShuttingDown()) {
            // The program ends: nobody is left to answer, and the end must not wait for it. The box's
            // escape answer, its last button, stands.
            Logger::Warn("ViewController ShowMessageBox(): the program ends, nothing shown");
            answer.value = escape;
        } else if (announcer) {
            // An index equal to or beyond the number of buttons means that no button was pressed.
            // The initial 0 would count as the first button, which is one reason why the end of
            // the program is checked again after the box.
            std::size_t pressed = 0;
            auto run = [&] {
                pressed = announcer->RunMessageBox(*messageText, informative, *buttons, defaultButton);
            };
            // The box has to run on the main thread. A caller already there runs it directly,
            // since waiting there for the main queue would block the very thread that serves it.
            if (platform::RunLoop::IsMainThread()) {
                run();
            } else {
                // Sync returns after the box is closed, which is why run may write to the local
                // variable pressed. The calling thread waits all that time, so it must hold no
                // lock the main thread could need.
                platform::MainQueue().Sync(run);
            }
            // A box the program's end closed (no button pressed, or the end came while it was open) is
            // not the user's answer; it answers as its escape button does.
            answer.answered = pressed < buttons->size() && !platform::IsShuttingDown();
            answer.value = answer.answered ? 1000 + static_cast<std::int64_t>(pressed) : escape;
            if (!answer.answered)
                Logger::Warn("ViewController ShowMessageBox(): closed by the program's end");
        } else {
            Logger::Warn("ViewController ShowMessageBox(): no presenter, nothing shown");
        }
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("ViewController ShowMessageBox(): return " + std::to_string(answer.value));
    Logger::Trace("ViewController ShowMessageBox(): Exiting..");
    return answer;
}

}  // namespace

std::int64_t GlobalInfo::ShowMessageBox(const std::optional<std::string>& messageText,
                                        const std::optional<std::string>& informativeText,
                                        const std::optional<std::vector<std::string>>& buttons,
                                        std::size_t defaultButton) {
    return RunBox(appDelegate(), messageText, informativeText, buttons, defaultButton).value;
}

std::optional<std::int64_t> GlobalInfo::AskMessageBox(const std::optional<std::string>& messageText,
                                                      const std::optional<std::string>& informativeText,
                                                      const std::optional<std::vector<std::string>>& buttons,
                                                      std::size_t defaultButton) {
    const BoxAnswer answer = RunBox(appDelegate(), messageText, informativeText, buttons, defaultButton);
    // None covers every case without a press by the user: missing texts, no presenter, or the
    // program's end.
    if (!answer.answered) return std::nullopt;
    return answer.value;
}

// --- State of this run

std::optional<std::uint8_t> GlobalInfo::EFLastPartition() const {
    // The atomic holds an int, not a byte, so that -1 can mean none while 0 to 255 all remain real
    // values.
    const int value = efLastPartition_.load();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

void GlobalInfo::SetEFLastPartition(std::optional<std::uint8_t> value) {
    efLastPartition_.store(value ? static_cast<int>(*value) : -1);
}

// --- Read-modify-write under the lock

template <typename T, typename Getter, typename Setter>
void GlobalInfo::Modify(Getter get, Setter set, const std::function<void(T&)>& change) {
    // The lock spans reading, changing and storing. With a separate getter and setter, a change
    // made by another thread in between would be overwritten. Some setters take mutex_ again, so
    // it has to stay a recursive mutex. The change runs under the lock too and must not wait for a
    // thread that needs it.
    std::lock_guard guard(mutex_);
    T value = (this->*get)();
    // When the change throws, the setter is not reached: the stored value stays as it was and the
    // lock is released.
    change(value);
    (this->*set)(value);
}

void GlobalInfo::ModifyDFUPaths(const std::function<void(std::map<std::string, std::string>&)>& change) {
    Modify(&GlobalInfo::DFUPaths, &GlobalInfo::SetDFUPaths, change);
}

void GlobalInfo::ModifyIsShowDFUPrompt(const std::function<void(std::map<std::string, bool>&)>& change) {
    Modify(&GlobalInfo::IsShowDFUPrompt, &GlobalInfo::SetIsShowDFUPrompt, change);
}

void GlobalInfo::ModifyInstalledDriverVersions(
    const std::function<void(std::map<std::string, std::shared_ptr<Version>>&)>& change) {
    Modify(&GlobalInfo::InstalledDriverVersions, &GlobalInfo::SetInstalledDriverVersions, change);
}

void GlobalInfo::ModifyUserHeadsets(const std::function<void(std::vector<std::string>&)>& change) {
    Modify(&GlobalInfo::UserHeadsets, &GlobalInfo::SetUserHeadsets, change);
}

void GlobalInfo::ModifyLastFirmwareVersions(const std::function<void(LastFirmwareVersionMap&)>& change) {
    Modify(&GlobalInfo::LastFirmwareVersions, &GlobalInfo::SetLastFirmwareVersions, change);
}

void GlobalInfo::ModifyIsShowMessagePromptConnect(const std::function<void(PromptMap&)>& change) {
    // The setter here adds to the stored text instead of replacing it. The changed map is appended
    // as a whole, and its entries win over the earlier ones of the same names when read.
    Modify(&GlobalInfo::IsShowMessagePromptConnect, &GlobalInfo::SetIsShowMessagePromptConnect, change);
}

void GlobalInfo::ModifyIsShowMessagePromptAfterUpdate(const std::function<void(PromptMap&)>& change) {
    Modify(&GlobalInfo::IsShowMessagePromptAfterUpdate, &GlobalInfo::SetIsShowMessagePromptAfterUpdate,
           change);
}

// --- Available updates, as text

std::optional<std::string> GlobalInfo::AvailableUpdatesText() const {
    return Defaults().String("AvailableUpdates");
}

void GlobalInfo::SetAvailableUpdatesText(const std::string& text) {
    Defaults().Set("AvailableUpdates", text);
}

void GlobalInfo::ModifyAvailableUpdatesText(
    const std::function<std::optional<std::string>(const std::optional<std::string>& stored)>& change) {
    std::lock_guard guard(mutex_);
    // A change that returns none leaves the stored text untouched. An empty text is a result like
    // any other and is stored.
    if (auto changed = change(AvailableUpdatesText())) SetAvailableUpdatesText(*changed);
}

// --- Settings in the user defaults

std::optional<WallTime> GlobalInfo::NextSoftwareUpdateCheckDate() const {
    return DateSetting("NextSoftwareUpdateCheckDate");
}
void GlobalInfo::SetNextSoftwareUpdateCheckDate(const std::optional<WallTime>& value) {
    SetDateSetting("NextSoftwareUpdateCheckDate", value);
}
std::optional<WallTime> GlobalInfo::NextSoftwareUpdateCheckCriticalDate() const {
    return DateSetting("NextSoftwareUpdateCheckCriticalDate");
}
void GlobalInfo::SetNextSoftwareUpdateCheckCriticalDate(const std::optional<WallTime>& value) {
    SetDateSetting("NextSoftwareUpdateCheckCriticalDate", value);
}
std::optional<WallTime> GlobalInfo::NextFirmwareCheckDate() const {
    return DateSetting("NextFirmwareCheckDate");
}
void GlobalInfo::SetNextFirmwareCheckDate(const std::optional<WallTime>& value) {
    SetDateSetting("NextFirmwareCheckDate", value);
}
std::optional<WallTime> GlobalInfo::NextDriverCheckDate() const { return DateSetting("NextDriverCheckDate"); }
void GlobalInfo::SetNextDriverCheckDate(const std::optional<WallTime>& value) {
    SetDateSetting("NextDriverCheckDate", value);
}
std::optional<WallTime> GlobalInfo::NextLastUpdateCheckDate() const {
    return DateSetting("NextLastUpdateCheckDate");
}
void GlobalInfo::SetNextLastUpdateCheckDate(const std::optional<WallTime>& value) {
    SetDateSetting("NextLastUpdateCheckDate", value);
}

UserYesNoChoice GlobalInfo::BackupOption() const {
    return EnumSetting("BackupOption", UserYesNoChoice(UserYesNoChoice::Yes));
}
void GlobalInfo::SetBackupOption(UserYesNoChoice value) { Defaults().Set("BackupOption", value.rawValue()); }

std::int64_t GlobalInfo::SoftwareUpdateCheckOption() const { return kSoftwareUpdateCheck.Read(); }
void GlobalInfo::SetSoftwareUpdateCheckOption(std::int64_t value) { kSoftwareUpdateCheck.Write(value); }
std::int64_t GlobalInfo::SoftwareUpdateCheckCriticalOption() const {
    return kSoftwareUpdateCheckCritical.Read();
}
void GlobalInfo::SetSoftwareUpdateCheckCriticalOption(std::int64_t value) {
    kSoftwareUpdateCheckCritical.Write(value);
}
std::int64_t GlobalInfo::SoftwareUpdateNextCheckCriticalOption() const {
    return kSoftwareUpdateNextCheckCritical.Read();
}
void GlobalInfo::SetSoftwareUpdateNextCheckCriticalOption(std::int64_t value) {
    kSoftwareUpdateNextCheckCritical.Write(value);
}
std::int64_t GlobalInfo::FirmwareUpdateCheckOption() const { return kFirmwareUpdateCheck.Read(); }
void GlobalInfo::SetFirmwareUpdateCheckOption(std::int64_t value) { kFirmwareUpdateCheck.Write(value); }
std::int64_t GlobalInfo::DriverUpdateCheckOption() const { return kDriverUpdateCheck.Read(); }
void GlobalInfo::SetDriverUpdateCheckOption(std::int64_t value) { kDriverUpdateCheck.Write(value); }
bool GlobalInfo::RunOnStartupOption() const { return BoolSetting("RunOnStartupOption", true); }
void GlobalInfo::SetRunOnStartupOption(bool value) { Defaults().Set("RunOnStartupOption", value); }
std::int64_t GlobalInfo::ExceptionCounter() const { return IntegerSetting("ExceptionCounter", 0); }
void GlobalInfo::SetExceptionCounter(std::int64_t value) { Defaults().Set("ExceptionCounter", value); }
ProductVersionTypes GlobalInfo::ProductVersionType() const {
    return EnumSetting("ProductVersionType",
                       ProductVersionTypes(ProductVersionTypes::Zyr_Updater_Mac_Online));
}
void GlobalInfo::SetProductVersionType(ProductVersionTypes value) {
    Defaults().Set("ProductVersionType", value.rawValue());
}

std::map<std::string, std::string> GlobalInfo::DFUPaths() const {
    std::map<std::string, std::string> map;
    auto object = JsonObjectSetting("DFUPaths");
    if (!object) return map;
    for (const auto& [key, value] : object->items()) {
        // One value of another kind empties the whole result instead of being skipped, unlike the
        // bracket texts, where bad items are dropped singly.
        if (!value.is_string()) return {};
        map.emplace(key, value.get<std::string>());
    }
    return map;
}
void GlobalInfo::SetDFUPaths(const std::optional<std::map<std::string, std::string>>& value) {
    SetJsonObjectSetting("DFUPaths", value ? std::optional<Json>(Json(*value)) : std::nullopt);
}

std::map<std::string, bool> GlobalInfo::IsShowDFUPrompt() const {
    std::map<std::string, bool> map;
    auto object = JsonObjectSetting("IsShowDFUPrompt");
    if (!object) return map;
    for (const auto& [key, value] : object->items()) {
        // Only true JSON booleans count here: a 1 or the text "true" makes the whole map read as
        // empty.
        if (!value.is_boolean()) return {};
        map.emplace(key, value.get<bool>());
    }
    return map;
}
void GlobalInfo::SetIsShowDFUPrompt(const std::optional<std::map<std::string, bool>>& value) {
    SetJsonObjectSetting("IsShowDFUPrompt", value ? std::optional<Json>(Json(*value)) : std::nullopt);
}

// Each value is itself a JSON text inside the outer JSON object, so reading takes two steps: the
// outer text into an object, then each string through Version::FromJsonText. A value that is no
// string empties the whole map.
std::map<std::string, std::shared_ptr<Version>> GlobalInfo::InstalledDriverVersions() const {
    std::map<std::string, std::shared_ptr<Version>> map;
    auto object = JsonObjectSetting("InstalledDriverVersions");
    if (!object) return map;
    for (const auto& [key, value] : object->items()) {
        if (!value.is_string()) return {};
        map.emplace(key, Version::FromJsonText(value.get<std::string>()));
    }
    return map;
}
void GlobalInfo::SetInstalledDriverVersions(
    const std::optional<std::map<std::string, std::shared_ptr<Version>>>& value) {
    if (!value) {
        SetJsonObjectSetting("InstalledDriverVersions", std::nullopt);
        return;
    }
    Json object = Json::object();
    // A null version is written as a default-constructed one, so its name stays in the map and
    // every value remains a string, which the getter insists on.
    for (const auto& [name, version] : *value)
        object[name] = version ? version->ToJsonText(false) : Version().ToJsonText(false);
    SetJsonObjectSetting("InstalledDriverVersions", object);
}

std::optional<std::string> GlobalInfo::ProductName() const {
    return TextSetting("ProductName", kDefaultProductName);
}

// Setting none stores an empty text, not the default name: the key then exists, so the getter no
// longer falls back.
void GlobalInfo::SetProductName(const std::optional<std::string>& value) {
    Defaults().Set("ProductName", value.value_or(std::string()));
}

std::vector<std::string> GlobalInfo::UserHeadsets() const {
    return Defaults().StringArray("UserHeadsets").value_or(std::vector<std::string>());
}
void GlobalInfo::SetUserHeadsets(const std::optional<std::vector<std::string>>& value) {
    Defaults().Set("UserHeadsets", value.value_or(std::vector<std::string>()));
}

GlobalInfo::LastFirmwareVersionMap GlobalInfo::LastFirmwareVersions() const {
    auto text = Defaults().String("LastFirmwareVersions");
    if (!text) return {};
    // The names lead to inner maps keyed by mode, written as the mode's decimal raw value. An item
    // whose key is no number, or no known mode, is skipped and the others are kept.
    return ParseBrackets<ModeType, std::shared_ptr<Version>>(
        *text,
        [](const std::string& key) -> std::optional<ModeType> {
            auto raw = ParseDecimal(key);
            return raw ? ModeType::FromRawValue(*raw) : std::nullopt;
        },
        [](const std::string& value) { return Version::initWithVersion(value); });
}

void GlobalInfo::SetLastFirmwareVersions(const std::optional<LastFirmwareVersionMap>& value) {
    std::string text;
    if (value) {
        text = FormatBrackets(
            *value, [](ModeType mode) { return std::to_string(mode.rawValue()); },
            [](const std::shared_ptr<Version>& version) {
                // A missing version becomes an empty value after the colon, so the item keeps its
                // "key:value" form.
                return version ? version->ToString() : std::string();
            });
    }
    Defaults().Set("LastFirmwareVersions", text);
}

GlobalInfo::PromptMap GlobalInfo::ReadPromptMap(const char* key) const {
    auto text = Defaults().String(key);
    if (!text) return {};
    return ParseBrackets<std::string, bool>(
        *text, [](const std::string& inner) { return std::optional<std::string>(inner); },
        [](const std::string& flag) { return TextAsBool(flag); });
}

// Adds the map to the end of the stored text instead of replacing it. Starting from "A[x:true]",
// setting A with x false stores "A[x:true];A[x:false]", and reading gives x false because the
// later entry of a name wins. None changes nothing. The lock keeps another append from falling
// between the read and the write.
void GlobalInfo::AppendPromptMap(const char* key, const std::optional<PromptMap>& value) {
    if (!value) return;
    std::lock_guard guard(mutex_);
    const std::string block = FormatPromptMap(*value);
    auto stored = Defaults().Object(key);
    // The pointer looks into stored, so stored has to live until the new text has been put
    // together below.
    const std::string* storedText = stored ? std::get_if<std::string>(&*stored) : nullptr;
    // Something other than a text under the key is replaced by the block.
    Defaults().Set(key, storedText != nullptr ? *storedText + ";" + block : block);
}

GlobalInfo::PromptMap GlobalInfo::IsShowMessagePromptConnect() const {
    return ReadPromptMap("IsShowMessagePromptConnect");
}
void GlobalInfo::SetIsShowMessagePromptConnect(const std::optional<PromptMap>& value) {
    AppendPromptMap("IsShowMessagePromptConnect", value);
}
GlobalInfo::PromptMap GlobalInfo::IsShowMessagePromptAfterUpdate() const {
    return ReadPromptMap("IsShowMessagePromptAfterUpdate");
}
void GlobalInfo::SetIsShowMessagePromptAfterUpdate(const std::optional<PromptMap>& value) {
    AppendPromptMap("IsShowMessagePromptAfterUpdate", value);
}

bool GlobalInfo::MultipleOption() const { return BoolSetting("MultipleOption", false); }
void GlobalInfo::SetMultipleOption(bool value) { Defaults().Set("MultipleOption", value); }

// Three outcomes: the version built into the program when nothing is stored, the stored text as a
// version, or null when something other than a text lies under the key. Callers have to allow for
// the null.
std::shared_ptr<Version> GlobalInfo::ProductVersion() const {
    auto stored = Defaults().Object("ProductVersion");
    if (!stored) return Version::initWithVersion(CORVANE_PRODUCT_VERSION);
    if (const auto* text = std::get_if<std::string>(&*stored)) return Version::initWithVersion(*text);
    return nullptr;
}
void GlobalInfo::SetProductVersion(const std::shared_ptr<Version>& value) {
    // A null version, or one without its text, removes the key, so the getter returns to the
    // version built into the program.
    if (value == nullptr || !value->StringVersion) {
        Defaults().Remove("ProductVersion");
        return;
    }
    Defaults().Set("ProductVersion", *value->StringVersion);
}

std::int64_t GlobalInfo::DatabaseCheckTimeout() const { return kDatabaseCheck.Read(); }
void GlobalInfo::SetDatabaseCheckTimeout(std::int64_t value) { kDatabaseCheck.Write(value); }
std::int64_t GlobalInfo::DeleteFirmwaresTimeout() const { return kDeleteFirmwares.Read(); }
void GlobalInfo::SetDeleteFirmwaresTimeout(std::int64_t value) { kDeleteFirmwares.Write(value); }
LogLevels GlobalInfo::LogLevel() const { return EnumSetting("LogLevel", LogLevels(LogLevels::Info)); }
void GlobalInfo::SetLogLevel(LogLevels value) { Defaults().Set("LogLevel", value.rawValue()); }
std::optional<std::string> GlobalInfo::AppData() const { return TextSetting("AppData", ""); }
void GlobalInfo::SetAppData(const std::optional<std::string>& value) {
    Defaults().Set("AppData", value.value_or(std::string()));
}

// --- Settings in config/Config.plist

namespace {

// A number is accepted as well as a boolean, since a property list can hold a flag either way: 0
// is false, any other integer true. A text or another kind gives the fallback.
bool ConfigBool(const std::optional<PlistValue>& value, bool fallback) {
    if (!value) return fallback;
    if (const auto* flag = std::get_if<bool>(&*value)) return *flag;
    if (const auto* number = std::get_if<std::int64_t>(&*value)) return *number != 0;
    return fallback;
}

// Only a text counts. A number under the key is not converted, so a ClientType stored as an
// integer reads as the fallback.
std::string ConfigText(const std::optional<PlistValue>& value, const char* fallback) {
    if (value) {
        if (const auto* text = std::get_if<std::string>(&*value)) return *text;
    }
    return fallback;
}

}  // namespace

bool GlobalInfo::IsDisabledItemsAllowed() const {
    return ConfigBool(GetConfigValue("IsDisabledItemsAllowed", GlobalDefinitions::ConfigFilePath()), false);
}
void GlobalInfo::SetIsDisabledItemsAllowed(bool value) {
    SetConfigValue(value, "IsDisabledItemsAllowed", GlobalDefinitions::ConfigFilePath());
}
std::string GlobalInfo::ServerAddress() const {
    return ConfigText(GetConfigValue("ServerAddress", GlobalDefinitions::ConfigFilePath()), "");
}
void GlobalInfo::SetServerAddress(const std::string& value) {
    SetConfigValue(value, "ServerAddress", GlobalDefinitions::ConfigFilePath());
}
bool GlobalInfo::IsCollectStatistics() const {
    return ConfigBool(GetConfigValue("IsCollectStatistics", GlobalDefinitions::ConfigFilePath()), true);
}
void GlobalInfo::SetIsCollectStatistics(bool value) {
    SetConfigValue(value, "IsCollectStatistics", GlobalDefinitions::ConfigFilePath());
}
std::string GlobalInfo::ClientType() const {
    return ConfigText(GetConfigValue("ClientType", GlobalDefinitions::ConfigFilePath()), "0");
}
void GlobalInfo::SetClientType(const std::string& value) {
    SetConfigValue(value, "ClientType", GlobalDefinitions::ConfigFilePath());
}
bool GlobalInfo::UserForbidAppUpdate() const {
    return ConfigBool(GetConfigValue("UserForbidAppUpdate", GlobalDefinitions::ConfigFilePath()), false);
}
void GlobalInfo::SetUserForbidAppUpdate(bool value) {
    SetConfigValue(value, "UserForbidAppUpdate", GlobalDefinitions::ConfigFilePath());
}

// --- The configuration property lists

std::optional<PlistValue> GlobalInfo::GetConfigValue(const std::string& key,
                                                     const std::string& configPath) const {
    // The file is asked for at each call and no copy is held here, so a caller that needs several
    // values gets no common snapshot of them. None means an unreadable file or an absent key
    // alike.
    std::lock_guard guard(mutex_);
    auto dictionary = platform::store::ReadPropertyListDictionary(configPath);
    if (!dictionary) return std::nullopt;
    auto it = dictionary->find(key);
    if (it == dictionary->end()) return std::nullopt;
    return it->second;
}

void GlobalInfo::SetConfigValue(const PlistValue& value, const std::string& key,
                                const std::string& configPath) {
    // The same lock as in GetConfigValue, so within the process a read through it does not meet a
    // write half done.
    std::lock_guard guard(mutex_);
    // A failed write keeps the file as it was; nobody is told, as before.
    platform::store::SetPropertyListValue(configPath, key, value);
}

void GlobalInfo::EnsureFileFromTemplate(const std::string& path, const char* resource) {
    // Only where nothing at all is: a link to nowhere or a file that cannot be moved aside stays.
    std::error_code error;
    // symlink_status looks at the link itself and does not follow it, so a link whose target is
    // gone still counts as something that is there and is not written over.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;
    auto templatePath = platform::store::PathForResource(resource, "plist");
    // Without a template nothing is created. Callers go on regardless and read their fallbacks.
    if (!templatePath) return;
    if (auto content = platform::store::ReadFile(*templatePath))
        platform::store::WriteFileAtomically(path, *content);
}

// Returns true when the file was found damaged, even if it could not be moved. keptAs then
// receives what KeepAside returned, and it is left untouched when there is no damage. Call this
// before EnsureFileFromTemplate, which writes only where nothing lies in the way.
bool GlobalInfo::KeepDamagedConfigAside(const std::string& path, std::optional<std::string>* keptAs) {
    const auto file = platform::store::ReadPropertyListFile(path);
    if (!file.damage) return false;
    auto aside = platform::store::KeepAside(path, platform::store::DamageWord(*file.damage));
    platform::store::ReportKeptAside();
    if (keptAs) *keptAs = std::move(aside);
    return true;
}

// Tells whether this is the first launch and clears the mark in the file, so a second call returns
// false once that write has succeeded. The order matters: damaged file aside, template in place,
// mark read, mark cleared. Clearing it before the read would lose the answer.
bool GlobalInfo::SetIsFirstLaunch() {
    const std::string path = GlobalDefinitions::ConfigFilePath();
    // A file the user had is no first launch, even when the template has to replace it.
    std::optional<std::string> keptAs;
    const bool replaced = KeepDamagedConfigAside(path, &keptAs);
    {
        // The windows say where it went: its settings are not in use.
        std::lock_guard guard(mutex_);
        // Stored even when it is none, so that the value belongs to the latest call.
        // ConfigKeptAside reads it under the same lock.
        configKeptAside_ = keptAs;
    }
    EnsureFileFromTemplate(path, "Config");
    auto mark = GetConfigValue("IsFirstLaunch", path);
    const bool* flag = mark ? std::get_if<bool>(&*mark) : nullptr;
    // The mark has to be a real boolean. A fresh template may well carry it, so replaced keeps a
    // user whose damaged file was exchanged from being taken for a new one.
    const bool first = !replaced && flag != nullptr && *flag;
    // The flag is only ever raised here: a later call in the same run returns false but does not
    // take it back.
    if (first) isFirstLaunch_.store(true);
    SetConfigValue(false, "IsFirstLaunch", path);
    return first;
}

std::optional<std::string> GlobalInfo::ConfigKeptAside() const {
    std::lock_guard guard(mutex_);
    return configKeptAside_;
}

// Reading may create the file: a damaged global config is moved aside and a missing one is made
// from its template before "Id" is looked up. The result 0 stands for "no id".
std::int64_t GlobalInfo::GetUserId() {
    TraceScope trace("GlobalInfo", "GetUserId");
    KeepDamagedConfigAside(GlobalDefinitions::GlobalConfigFilePath());
    if (!platform::store::FileExists(GlobalDefinitions::GlobalConfigFilePath())) {
        Logger::Debug("GlobalInfo GetUserId(): create new global config");
        EnsureFileFromTemplate(GlobalDefinitions::GlobalConfigFilePath(), "GlobalConfig");
    }
    auto value = GetConfigValue("Id", GlobalDefinitions::GlobalConfigFilePath());
    const std::int64_t* id = value ? std::get_if<std::int64_t>(&*value) : nullptr;
    if (id == nullptr) {
        // Something other than an integer under "Id" counts as no id.
        Logger::Debug("GlobalInfo GetUserId(): nil, return UserId 0");
        return 0;
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("GlobalInfo GetUserId(): return UserId " + std::to_string(*id));
    return *id;
}

void GlobalInfo::SaveUserId(std::int64_t userId) {
    TraceScope trace("GlobalInfo", "SaveUserId");
    KeepDamagedConfigAside(GlobalDefinitions::GlobalConfigFilePath());
    if (!platform::store::FileExists(GlobalDefinitions::GlobalConfigFilePath())) {
        Logger::Debug("GlobalInfo GetUserId(): create new global config");
        EnsureFileFromTemplate(GlobalDefinitions::GlobalConfigFilePath(), "GlobalConfig");
    }
    // 0 is what GetUserId returns for no id, so it is not stored, and an id already in the file
    // stays. The file itself may have been created above all the same.
    if (userId == 0) {
        Logger::Debug("GlobalInfo GetUserId(): UserId is 0, don't save");
        return;
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("GlobalInfo GetUserId(): set UserId " + std::to_string(userId));
    SetConfigValue(userId, "Id", GlobalDefinitions::GlobalConfigFilePath());
}

// Empty when no source has been set. The local pointer keeps the source alive during the call,
// even if SetBrowserSource replaces it meanwhile.
std::string GlobalInfo::DefaultBrowserName() const {
    auto source = BrowserSource();
    return source ? source->DefaultBrowserName() : std::string();
}

std::string GlobalInfo::DefaultBrowserVersion() const {
    auto source = BrowserSource();
    return source ? source->DefaultBrowserVersion() : std::string();
}

std::string GlobalInfo::EncryptString(const std::string& text) const {
    return StringCipher::Encrypt(text, StringCipherPassPhrase());
}

std::string GlobalInfo::DecryptString(const std::string& text) const {
    return StringCipher::Decrypt(text, StringCipherPassPhrase());
}

// An empty stored text counts as none. EncryptString and DecryptString both ask here at each call,
// so a text can be read back only while the phrase is the one it was encrypted with.
std::string GlobalInfo::StringCipherPassPhrase() const {
    auto stored = Defaults().String(kStringCipherPassPhraseKey);
    return stored && !stored->empty() ? *stored : std::string(kDefaultStringCipherPassPhrase);
}

void GlobalInfo::SetStringCipherPassPhrase(const std::string& passPhrase) {
    Defaults().Set(kStringCipherPassPhraseKey, passPhrase);
}
