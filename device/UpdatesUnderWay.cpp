// UpdatesUnderWay: the record of the firmware updates under way in the data folder.
#include "device/UpdatesUnderWay.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "platform/NoDestructor.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/record/RecordJson.h"
#include "platform/store/FileLock.h"
#include "platform/store/KeptAside.h"
#include "platform/store/Places.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

// As long as a USB string descriptor can be (126 UTF-16 units, each up to three bytes of UTF-8).
constexpr std::size_t kMaxSerialLength = 378;
constexpr std::size_t kMaxTextLength = 256;

std::mutex& FileMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsShortText(const std::optional<std::string>& text, std::size_t limit) {
    return !text || text->size() <= limit;
}

std::optional<std::string> Known(const std::optional<std::string>& serial) {
    return serial && !serial->empty() ? serial : std::nullopt;
}

// For the log: a chip's string may hold anything, line breaks included.
std::string Shown(const std::optional<std::string>& serial) {
    if (!serial) return "no serial number";
    std::string text = *serial;
    std::replace_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; },
        '?');
    return "serial number " + text;
}

bool WasSeenInUpdateMode(const UpdateUnderWay& update) {
    // Records of earlier versions tell it by the serial number alone.
    return update.SeenInUpdateMode || Known(update.UpdateModeSerialNumber).has_value();
}

// The serial number that names the record's headset in its update mode wherever it is: its own, as it
// showed it when the update began, unless it was seen in its update mode showing another (a boot
// loader's, which any chip may show) or none.
std::optional<std::string> OwnSerialInUpdateMode(const UpdateUnderWay& update) {
    const auto own = Known(update.SerialNumber);
    if (!own || (WasSeenInUpdateMode(update) && Known(update.UpdateModeSerialNumber) != own))
        return std::nullopt;
    return own;
}

bool FitsBySerial(const UpdateUnderWay& update, const std::optional<std::string>& serial) {
    const auto own = OwnSerialInUpdateMode(update);
    return own && serial == own;
}

// What the chip shows at `location` is what the record's headset showed there in its update mode,
// which is not the headset's own serial number (a chip known by that is known by it alone).
bool FitsByPort(const UpdateUnderWay& update, std::int64_t location,
                const std::optional<std::string>& serial) {
    if (location == 0 || update.LocationId != location || !WasSeenInUpdateMode(update)) return false;
    const auto shown = Known(update.UpdateModeSerialNumber);
    if (shown && shown == Known(update.SerialNumber)) return false;
    return serial == shown;
}

// What the chip shows at `location`, a port other than the record's, is what the record's headset showed
// in its update mode, which is not its own serial number: only the ids it shows may then name it.
bool FitsElsewhere(const UpdateUnderWay& update, std::int64_t location,
                   const std::optional<std::string>& serial) {
    if (location == 0 || update.LocationId == location || !WasSeenInUpdateMode(update)) return false;
    const auto shown = Known(update.UpdateModeSerialNumber);
    if (shown && shown == Known(update.SerialNumber)) return false;
    return serial == shown;
}

// Why a record that could have been of this chip (at its port, or of its serial number) does not name it.
std::optional<std::string> WhyNot(const UpdateUnderWay& update, std::int64_t location,
                                  const std::optional<std::string>& serial) {
    const auto own = Known(update.SerialNumber);
    const auto shown = Known(update.UpdateModeSerialNumber);
    const bool seen = WasSeenInUpdateMode(update);
    const bool atPort = location != 0 && update.LocationId == location;
    if (!atPort && !(serial && (serial == own || serial == shown))) return std::nullopt;
    if (!seen && !own)
        return std::string("its headset showed no serial number and was never seen in its update mode");
    if (!seen)
        return "its headset (" + Shown(own) + ") was never seen in its update mode, and this chip shows " +
               Shown(serial);
    if (!atPort)
        return "its headset showed " + Shown(shown) +
               " in its update mode, which names it only at location " + std::to_string(update.LocationId);
    return "its headset showed " + Shown(shown) + " in its update mode (" + Shown(own) +
           " when its update began), this chip shows " + Shown(serial);
}

bool SameHeadset(const UpdateUnderWay& a, const UpdateUnderWay& b) {
    const auto serialA = Known(a.SerialNumber);
    const auto serialB = Known(b.SerialNumber);
    if (serialA || serialB) return serialA == serialB;
    // Neither tells a serial number: one headset per port.
    return a.LocationId == b.LocationId;
}

std::string LockPath() { return GlobalDefinitions::ProductFolderPath() + "/update/UpdatesUnderWay.lock"; }

// Why a change of the file was not made, as errno tells (0 when no call said why), for the log.
std::string Why(int error) {
    return error != 0 ? std::error_code(error, std::generic_category()).message() : "no reason given";
}

// The lock of the file, across processes; its folder made first, whose failure says why the lock could
// not be had (a full disk answers the folder, a file in its place the lock's file).
struct Lock {
    std::unique_ptr<platform::store::FileLock> file;
    int error = 0;  // when not held: why
};

Lock LockFile(std::chrono::milliseconds wait = platform::store::FileLock::kWait) {
    const std::string path = LockPath();
    const auto folder = platform::store::CreateFolderPath(path.substr(0, path.rfind('/')));
    Lock lock{std::make_unique<platform::store::FileLock>(path, wait)};
    if (!lock.file->IsHeld()) lock.error = !folder && folder.error != 0 ? folder.error : lock.file->Error();
    return lock;
}

// Whether the file may be changed: under the lock, or without it where the file system gives no locks
// (a home on NFS without its lock service), which is said once for each data folder.
bool MayChange(const Lock& lock, bool tellRefusal) {
    if (lock.file->IsHeld()) return true;
    const std::string path = LockPath();
    if (!lock.file->GivesNoLocks()) {
        if (tellRefusal)
            Logger::Warn("UpdatesUnderWay: " + path + " cannot be locked (" + Why(lock.error) + ")");
        return false;
    }
    static std::mutex mutex;
    static platform::NoDestructor<std::set<std::string>> told;
    bool first = false;
    {
        std::lock_guard guard(mutex);
        first = told->insert(path).second;
    }
    if (first)
        Logger::Warn(
            "UpdatesUnderWay: " + path +
            " cannot be locked, its file system gives no locks: the record is written without the lock");
    return true;
}

// What the file holds. A file that is there but is no list of records reads as none; when `keepAside`
// (the caller may change the file), it is kept aside, and when it cannot be moved, nothing may be written
// over it.
struct FileContent {
    std::vector<UpdateUnderWay> updates;
    bool writable = true;
    bool damaged = false;
    int error = 0;  // when not writable: why, as errno tells
};

FileContent Read(const std::string& path, bool keepAside) {
    namespace store = platform::store;
    const auto file = store::ReadRegularFile(path, UpdatesUnderWay::kMaxFileSize);
    std::optional<std::string> damage;
    platform::record::Json list;
    switch (file.outcome) {
        case store::FileRead::Outcome::Missing:
            return {};
        case store::FileRead::Outcome::Unavailable:
            // Not to be read for the moment (no descriptor or memory to spare): left as it is, unwritten.
            return {{}, false, false, file.error};
        case store::FileRead::Outcome::NotAFile:
            damage = "not-a-file";
            break;
        case store::FileRead::Outcome::Unreadable:
            damage = "unreadable";
            break;
        case store::FileRead::Outcome::TooLarge:
            damage = "too-large";
            break;
        case store::FileRead::Outcome::Read:
            list = platform::record::ParseJson(file.content);
            if (!list.is_array() || !std::all_of(list.begin(), list.end(),
                                                 [](const auto& element) { return element.is_object(); }))
                damage = "not-a-record-list";
            break;
    }
    if (damage) {
        if (!keepAside) return {{}, false, true};
        Logger::Warn("UpdatesUnderWay: " + path + " does not read (" + *damage + "), it is kept aside");
        const bool moved = store::KeepAside(path, *damage).has_value();
        store::ReportKeptAside();
        return {{}, moved, true};
    }
    FileContent content;
    // The newest are the last.
    const std::size_t skip =
        list.size() > UpdatesUnderWay::kMaxRecords ? list.size() - UpdatesUnderWay::kMaxRecords : 0;
    for (std::size_t i = skip; i < list.size(); ++i) {
        UpdateUnderWay update;
        update.FillFrom(list[i]);
        if (update.IsWhole()) {
            content.updates.push_back(std::move(update));
        } else {
            Logger::Warn("UpdatesUnderWay: record " + std::to_string(i) + " of " + path +
                         " is not whole, passed over");
        }
    }
    return content;
}

platform::store::FileWrite Write(const std::string& path, const std::vector<UpdateUnderWay>& updates) {
    // The last record ends: the file goes, which a full disk allows where a new file it does not. A link
    // the user put in its place stays, and names an empty list.
    if (updates.empty()) {
        const auto removed = platform::store::RemoveRegularFile(path);
        if (removed.error != 0)
            Logger::Warn("UpdatesUnderWay: " + path + " could not be removed (" + Why(removed.error) + ")");
        if (removed || removed.error != 0) return removed;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) platform::store::CreateFolderPath(path.substr(0, slash));
    std::vector<const platform::record::RecordBase*> records;
    records.reserve(updates.size());
    for (const auto& update : updates)
        records.push_back(&update);
    // No more than the reader takes back: the oldest records give way.
    std::string text = platform::record::ListToJsonText(records);
    while (text.size() > UpdatesUnderWay::kMaxFileSize && !records.empty()) {
        records.erase(records.begin());
        text = platform::record::ListToJsonText(records);
    }
    if (records.size() < updates.size())
        Logger::Warn("UpdatesUnderWay: the " + std::to_string(updates.size() - records.size()) +
                     " oldest records are left out of " + path + ", which would be too large");
    const auto written = platform::store::WriteFileAtomically(path, text, 0600);
    if (!written)
        Logger::Warn("UpdatesUnderWay: " + path + " could not be written (" + Why(written.error) + ")");
    return written;
}

}  // namespace

const FieldTable<UpdateUnderWay>& UpdateUnderWay::Fields() {
    static const platform::NoDestructor<FieldTable<UpdateUnderWay>> table{
        F("Id", &UpdateUnderWay::Id),
        F("DeviceModelId", &UpdateUnderWay::DeviceModelId),
        F("DeviceModelName", &UpdateUnderWay::DeviceModelName),
        F("FirmwareId", &UpdateUnderWay::FirmwareId),
        F("FirmwareVersion", &UpdateUnderWay::FirmwareVersion),
        F("IsCustomFirmware", &UpdateUnderWay::IsCustomFirmware),
        F("FromVersion", &UpdateUnderWay::FromVersion),
        F("LocationId", &UpdateUnderWay::LocationId),
        F("SerialNumber", &UpdateUnderWay::SerialNumber),
        F("UpdateModeSerialNumber", &UpdateUnderWay::UpdateModeSerialNumber),
        F("SeenInUpdateMode", &UpdateUnderWay::SeenInUpdateMode),
        F("ImageWritten", &UpdateUnderWay::ImageWritten),
    };
    return *table;
}

template class platform::record::Record<UpdateUnderWay>;

bool UpdateUnderWay::IsWhole() const {
    if (Id.empty() || Id.size() > kMaxTextLength) return false;
    if (DeviceModelId <= 0 || DeviceModelName.empty() || DeviceModelName.size() > kMaxTextLength)
        return false;
    // A location id is 32 bits wide; 0 is none.
    if (LocationId <= 0 || LocationId > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!IsShortText(FromVersion, kMaxTextLength) || !IsShortText(SerialNumber, kMaxSerialLength) ||
        !IsShortText(UpdateModeSerialNumber, kMaxSerialLength))
        return false;
    if (IsCustomFirmware) return !FirmwareId;
    return FirmwareId && *FirmwareId > 0 && FirmwareVersion && !FirmwareVersion->empty() &&
           FirmwareVersion->size() <= kMaxTextLength;
}

std::string UpdatesUnderWay::FilePath() {
    return GlobalDefinitions::ProductFolderPath() + "/update/UpdatesUnderWay.json";
}

std::vector<UpdateUnderWay> UpdatesUnderWay::All() {
    // Without waiting for anyone: a write replaces the file in one step.
    const std::string path = FilePath();
    auto content = Read(path, false);
    if (!content.damaged) return std::move(content.updates);
    // A file that does not read is kept aside by whoever may change it: here only when nobody else does
    // now.
    const auto lock = LockFile(std::chrono::milliseconds(0));
    if (!MayChange(lock, false)) return {};
    std::unique_lock guard(FileMutex(), std::try_to_lock);
    if (!guard.owns_lock()) return {};
    return Read(path, true).updates;
}

platform::store::FileWrite UpdatesUnderWay::Keep(const UpdateUnderWay& update) {
    if (!update.IsWhole()) {
        Logger::Warn("UpdatesUnderWay Keep(): the record is not whole, not kept");
        return {};
    }
    // The other processes' lock first: while it is waited for, the readers here go on.
    const auto lock = LockFile();
    if (!MayChange(lock, true)) return {false, lock.error};
    std::lock_guard guard(FileMutex());
    const std::string path = FilePath();
    auto content = Read(path, true);
    if (!content.writable) return {false, content.error};
    auto& updates = content.updates;
    std::erase_if(updates, [&](const UpdateUnderWay& other) {
        return other.Id == update.Id || SameHeadset(other, update);
    });
    updates.push_back(update);
    if (updates.size() > kMaxRecords)
        updates.erase(updates.begin(), updates.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
    Logger::Debug("UpdatesUnderWay Keep(): " + update.DeviceModelName + " at location " +
                  std::to_string(update.LocationId));
    return Write(path, updates);
}

namespace {

// Takes the records `ends` names out of the file; what is said of each in the log follows `why`. Done
// when none of them is left in it.
platform::store::FileWrite ForgetWhere(const std::function<bool(const UpdateUnderWay&)>& ends,
                                       const std::string& why) {
    // Most headsets have no record: a look without the lock, which makes the lock file, is enough.
    const auto all = UpdatesUnderWay::All();
    if (std::none_of(all.begin(), all.end(), ends)) return {true, 0};
    const auto lock = LockFile();
    if (!MayChange(lock, true)) return {false, lock.error};
    std::lock_guard guard(FileMutex());
    const std::string path = UpdatesUnderWay::FilePath();
    auto content = Read(path, true);
    auto& updates = content.updates;
    const auto before = updates.size();
    std::erase_if(updates, ends);
    if (!content.writable) return {false, content.error};
    if (updates.size() == before) return {true, 0};
    Logger::Debug("UpdatesUnderWay: " + why);
    return Write(path, updates);
}

}  // namespace

platform::store::FileWrite UpdatesUnderWay::Forget(const std::string& id) {
    return ForgetWhere([&](const UpdateUnderWay& update) { return update.Id == id; }, "the update has ended");
}

void UpdatesUnderWay::ForgetHeadset(const std::string& serialNumber) {
    if (serialNumber.empty()) return;
    ForgetWhere([&](const UpdateUnderWay& update) { return Known(update.SerialNumber) == serialNumber; },
                "the headset with serial number " + serialNumber +
                    " is back in its run-time mode: the records of its updates end");
}

UpdatesUnderWay::Naming UpdatesUnderWay::Of(const DevicePropertiesClass& arrival, const Around& around) {
    const std::int64_t location = arrival.LocationId();
    const auto serial = Known(arrival.SerialNumber());
    const auto updates = All();
    const std::string chip = "the chip at location " + std::to_string(location) + " showing " + Shown(serial);
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
        if (!FitsBySerial(*it, serial)) continue;
        Logger::Info("UpdatesUnderWay Of(): " + chip + " is the " + it->DeviceModelName +
                     " of the update cut short, by its serial number");
        return {ChipMatch{*it, false, false}, {}};
    }
    std::vector<const UpdateUnderWay*> byPort;
    for (const auto& update : updates)
        if (FitsByPort(update, location, serial)) byPort.push_back(&update);
    if (byPort.size() == 1) {
        Logger::Info("UpdatesUnderWay Of(): " + chip + " is the " + byPort.front()->DeviceModelName +
                     " of the update cut short at that port");
        return {ChipMatch{*byPort.front(), true, false}, {}};
    }
    if (byPort.size() > 1) {
        Logger::Warn("UpdatesUnderWay Of(): " + std::to_string(byPort.size()) + " updates cut short at " +
                     "that port fit " + chip + " alike: none names it");
        return {};
    }
    // At another port: only where no record's headset was, by a record that names no other chip for sure.
    const bool portOfARecord = std::any_of(updates.begin(), updates.end(), [&](const UpdateUnderWay& update) {
        return location != 0 && update.LocationId == location;
    });
    std::vector<const UpdateUnderWay*> elsewhere;
    std::vector<std::string> contested;
    bool told = false;
    if (around.showsUpdateModeOf) {
        for (const auto& update : updates) {
            if (!FitsElsewhere(update, location, serial)) continue;
            const std::string record = "the record of the " + update.DeviceModelName +
                                       "'s update cut short at location " + std::to_string(update.LocationId);
            if (portOfARecord) {
                Logger::Info("UpdatesUnderWay Of(): " + record + " does not name " + chip +
                             ": another update was cut short at that port");
                told = true;
                continue;
            }
            if (!around.showsUpdateModeOf(update)) {
                Logger::Info("UpdatesUnderWay Of(): " + record + " does not name " + chip +
                             ": its ids are not those of that model's update mode");
                told = true;
                continue;
            }
            const auto named = std::find_if(around.listed.begin(), around.listed.end(),
                                            [&](const NamedChip& each) { return each.id == update.Id; });
            if (named == around.listed.end()) {
                elsewhere.push_back(&update);
            } else if (named->atAnotherPort) {
                Logger::Warn("UpdatesUnderWay Of(): the " + update.DeviceModelName +
                             " of the update cut short at location " + std::to_string(update.LocationId) +
                             " may be " + chip + " as well as the chip at location " +
                             std::to_string(named->location) + ": it names neither");
                contested.push_back(update.Id);
            } else {
                Logger::Info("UpdatesUnderWay Of(): the " + update.DeviceModelName +
                             " of the update cut short is the chip at location " +
                             std::to_string(named->location) + ", not " + chip);
            }
        }
    }
    if (elsewhere.size() == 1 && contested.empty()) {
        Logger::Info("UpdatesUnderWay Of(): " + chip + " may be the " + elsewhere.front()->DeviceModelName +
                     " of the update cut short at location " + std::to_string(elsewhere.front()->LocationId) +
                     ": it shows what that headset showed there, with the ids of its model's update mode");
        return {ChipMatch{*elsewhere.front(), false, true}, {}};
    }
    if (elsewhere.size() + contested.size() > 1)
        Logger::Warn("UpdatesUnderWay Of(): " + std::to_string(elsewhere.size() + contested.size()) +
                     " updates cut short at other ports fit " + chip + " alike: none names it");
    if (!elsewhere.empty() || !contested.empty()) return {std::nullopt, std::move(contested)};
    for (const auto& update : updates) {
        if (const auto why = WhyNot(update, location, serial)) {
            Logger::Info("UpdatesUnderWay Of(): the record of the " + update.DeviceModelName +
                         "'s update cut short does not name " + chip + ": " + *why);
            told = true;
        }
    }
    if (!told) Logger::Debug("UpdatesUnderWay Of(): no record of an update cut short names " + chip);
    return {};
}

std::string UpdatesUnderWay::PortName(std::int64_t locationId) {
    return platform::kernel::UsbPortPathOfLocationId(static_cast<std::uint32_t>(locationId));
}

std::string UpdatesUnderWay::NewId() {
    return Int::ToHexString(GlobalDefinitions::RandomInRange(0, std::numeric_limits<std::int64_t>::max()),
                            true);
}
