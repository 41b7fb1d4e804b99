// SimpleDevice: testing the headset's settings against the ADK's PS-key rules.
#include <algorithm>
#include <cctype>
#include <map>

#include "device/SimpleDevice.h"
#include "foundation/Logger.h"
#include "model/Adk.h"
#include "model/Configuration.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "model/WordData.h"

namespace {

using Rules = std::vector<std::shared_ptr<Configuration>>;

// What each by-key operation logs when the lookup fails at one of its steps.
struct LookUpTexts {
    // The constants below fill these four by position, and they share one type, so a reordered
    // field or text still compiles and logs the wrong reason. The order is that of the checks in
    // LookUp.
    const char* noAdk;
    const char* noRules;
    const char* noKey;
    const char* emptyList;
};

constexpr LookUpTexts kCheckTexts{
    "SimpleDevice CheckConfiguration(): CurrentADK is null",
    "SimpleDevice CheckConfiguration(): configurations of current ADK is null",
    "SimpleDevice CheckConfiguration(): CurrentADK Configurations don't contain type",
    "SimpleDevice CheckConfiguration(): list is null or empty",
};
constexpr LookUpTexts kReadTextFieldTexts{
    "SimpleDevice ReadTextField(): CurrentADK is null",
    "SimpleDevice ReadTextField(): configurations of current ADK is null",
    "SimpleDevice ReadTextField(): CurrentADK Configurations don't contain type",
    "SimpleDevice ReadTextField(): list is null or empty",
};
constexpr LookUpTexts kApplyTexts{
    "SimpleDevice ApplyConfiguration(): CurrentADK is null",
    "SimpleDevice ApplyConfiguration(): configurations of CurrentADK is null",
    "SimpleDevice ApplyConfiguration(): CurrentADK Configurations don't contain type",
    "SimpleDevice ApplyConfiguration(): list is null or empty",
};

// Gives a list with at least one entry, or nothing, so callers may take front() without a test of
// their own. Single entries can still be null and are tested where they are used. Each way out
// without a list logs the text of the calling operation, which then only has to give its own
// negative answer.
std::optional<Rules> LookUp(const std::shared_ptr<Adk>& adk, const LookUpTexts& texts, const std::string& key,
                            const std::optional<std::string>& subKey,
                            const std::optional<std::string>& subType) {
    if (!adk) {
        Logger::Warn(texts.noAdk);
        return std::nullopt;
    }
    if (!adk->Configurations()) {
        Logger::Warn(texts.noRules);
        return std::nullopt;
    }
    // A key the ADK has no rules for is logged at debug level, while a missing ADK or rule set is
    // a warning.
    if (!adk->IsConfigurationsContainKey(key, subKey, subType)) {
        Logger::Debug(texts.noKey);
        return std::nullopt;
    }
    auto rules = adk->GetConfigurationsByKey(key, subKey, subType);
    if (!rules || rules->empty()) {
        Logger::Debug(texts.emptyList);
        return std::nullopt;
    }
    return rules;
}

// The rules of a key in groups: groups in the order their index first appears, rules in list order.
std::vector<Rules> Groups(const Rules& rules) {
    // Rules with the indexes 2, 0, 2 give two groups: the first and third rule, then the second.
    std::vector<Rules> groups;
    std::map<std::int64_t, std::size_t> position;
    for (const auto& rule : rules) {
        // A null rule is not dropped but joins group 0, where it fails the test of that whole
        // group. ApplyConfiguration counts a null rule the same way.
        const std::int64_t index = rule ? rule->GroupIndex : 0;
        // For an index already seen, emplace changes nothing and gives back its place. For a new
        // one, groups.size() is taken before the append below, so it is the place the new group is
        // about to get.
        auto [at, added] = position.emplace(index, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(rule);
    }
    return groups;
}

// The number a DependsOnTextField mask starts with: base 16, leading blanks skipped, an optional
// "0x", up to the first character that is no hexadecimal digit; 0 when there is none.
std::int64_t LengthBase(const std::string& word) {
    std::size_t i = 0;
    while (i < word.size() && (word[i] == ' ' || word[i] == '\t'))
        ++i;
    // Without this skip the loop would stop at the "x", and "0x1F" would give 0 instead of 31. The
    // length test comes first so that a lone "0" at the end is not read past.
    if (i + 1 < word.size() && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) i += 2;
    std::int64_t value = 0;
    // The number ends at the first other character, so "10;20" gives 16 and the part after ";" has
    // no effect.
    for (; i < word.size() && std::isxdigit(static_cast<unsigned char>(word[i])); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
        // After tolower the letters lie above '9', so one comparison tells them from digits: "2B"
        // gives 2 * 16 + 11 = 43.
        value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        // Tested after each digit, so value stays below 2^36 here and a long run of digits cannot
        // overflow the 64 bits.
        if (value > 0xFFFFFFFF) return value;  // far beyond any word: refused later, never wrapped
    }
    return value;
}

// Whether a mask is made of what the mask operations read: digits of its base and "x", alternatives
// separated by ";", blanks; and whether each alternative fits the word: 16 binary digits or 4
// hexadecimal ones. Any other character reads as the end of the number, and digits beyond the word's
// are not laid over it: either way the word would become another value than the rule means.
bool IsMaskOfItsBase(const WordData& mask) {
    const std::size_t wordDigits = mask.IsBitValue ? 16 : 4;
    std::size_t digits = 0;  // of the alternative so far
    // An absent or empty word has no character to refuse and passes.
    for (const char c : mask.Word.Get().value_or("")) {
        // Blanks do not count as digits, so "0000 1111 xxxx 0000" has 16 and fits a bit mask.
        if (c == ' ') continue;
        if (c == ';') {
            // The limit holds for each alternative on its own: "12x4;0A" passes with 4 digits and
            // then 2.
            digits = 0;
            continue;
        }
        // An "x" takes up a place just as a digit does. "12345" is refused at its fifth character,
        // and an alternative shorter than the word is accepted.
        if (++digits > wordDigits) return false;
        const bool digit =
            c == 'x' || c == 'X' ||
            (mask.IsBitValue ? c == '0' || c == '1' : std::isxdigit(static_cast<unsigned char>(c)) != 0);
        if (!digit) return false;
    }
    return true;
}

}  // namespace

// What a rule group changed: each key's words from before its first write, to write back when a
// later rule of the group fails.
struct SimpleDevice::ApplyJournal {
    struct Entry {
        std::int64_t key;
        std::optional<Words> before;
    };
    // In the order of first writes, with a key at most once, since Remember skips a key it has
    // already.
    std::vector<Entry> entries;
    std::vector<std::int64_t> unknown;  // written without a readable "before"
    // A sent command has no earlier words to write back, so RollBack can only report it.
    bool hidCommandSent = false;

    // Looks in both lists: a key whose first words were unreadable counts as known too, or a later
    // read would pass off words written by this group as the old ones.
    bool Has(std::int64_t key) const {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; }) ||
               std::find(unknown.begin(), unknown.end(), key) != unknown.end();
    }
    void Remember(std::int64_t key, const std::optional<Words>& before) {
        // Only the first call for a key counts. If two rules change one key from {1, 2} to {1, 9}
        // and then to {4, 9}, the second call brings {1, 9}, which is already the group's own
        // work; {1, 2} has to stay.
        if (Has(key)) return;
        if (before) {
            entries.push_back({key, before});
        } else {
            unknown.push_back(key);
        }
    }
};

// Groups are alternatives and the rules within one are joint conditions: the answer is true as
// soon as one group has each of its rules met. A key that LookUp finds no rules for tests false.
bool SimpleDevice::CheckConfiguration(const std::string& key, const std::optional<Words>& data,
                                      const std::optional<std::string>& subKey,
                                      const std::optional<std::string>& subType) {
    Logger::Debug("SimpleDevice CheckConfiguration(): key = " + key);
    const auto rules = LookUp(CurrentADK(), kCheckTexts, key, subKey, subType);
    if (rules) {
        for (const auto& group : Groups(*rules)) {
            // all_of stops at the first rule that fails, so the remaining rules of that group cost
            // no further key reads or HID commands.
            const bool matches = std::all_of(group.begin(), group.end(), [&](const auto& rule) {
                if (CheckConfiguration(rule, data)) return true;
                Logger::Debug("SimpleDevice CheckConfiguration(): CheckConfiguration failed");
                return false;
            });
            if (matches) {
                Logger::Debug("SimpleDevice CheckConfiguration(): return true");
                return true;
            }
        }
    }
    Logger::Debug("SimpleDevice CheckConfiguration(): return false");
    return false;
}

// Tests one rule against what the headset holds now: the key is read anew on each call, and
// nothing is written to a PS key. Every outcome but the null rule passes through the switch on the
// rule's method.
bool SimpleDevice::CheckConfiguration(const std::shared_ptr<Configuration>& conf,
                                      const std::optional<Words>&) {
    const std::string prefix = "SimpleDevice CheckConfiguration(conf): ";
    const auto answer = [&](bool result, const char* text) {
        Logger::Debug(prefix + text);
        return result;
    };
    if (!conf) {
        Logger::Debug(prefix + "devHandle <= 0 or configuration is null");
        return answer(false, "return false");
    }
    Logger::Debug(prefix + "configuration Method is " + std::to_string(conf->Method));
    const ConfigurationMethod method = conf->MethodValue();
    switch (method) {
        case ConfigurationMethod::EntirePSKey: {
            Logger::Debug(prefix + "configuration Method is EntirePSKey");
            const auto words = ReadPSKey(conf->PSKey);
            const auto expected = conf->PSKeyData();
            // A rule without data expects a key that cannot be read, so two absent values agree,
            // while one absent value is a mismatch.
            if (!words && !expected) return answer(true, "data is null and PSKeyData is null, return true");
            if (!words || !expected)
                return answer(false, "data is not equals to PSKeyData (null and not null), return false");
            // Comparing the vectors would find a difference in length as well; the separate test
            // gives it its own log text.
            if (words->size() != expected->size())
                return answer(false, "data Length is not equals to PSKeyData Length, return false");
            return *words == *expected ? answer(true, "return true") : answer(false, "return false");
        }
        case ConfigurationMethod::SingleWord:
        case ConfigurationMethod::SingleBit: {
            Logger::Debug(prefix + "configuration Method is SingleByte");
            const auto words = ReadPSKey(conf->PSKey);
            const auto& mask = conf->WordValue;
            if (!words || !mask) return answer(false, "data is null and PSKeyData is null, return false");
            // WordShift is an index into 16-bit words, though the text below speaks of bytes: with
            // 3 words, 0 to 2 are accepted and 3 is refused. The element access further down
            // relies on this test.
            if (conf->WordShift < 0 || conf->WordShift >= static_cast<std::int64_t>(words->size()))
                return answer(false, "ByteShift < 0 or ByteShift >= data Length, return false");
            // The mask's base has to fit the method: SingleWord takes hexadecimal masks and
            // SingleBit binary ones. A mismatch fails the rule before the mask is laid over the
            // word.
            if (method == ConfigurationMethod::SingleWord && mask->IsBitValue)
                return answer(false, "IsBitValue, return false");
            if (method == ConfigurationMethod::SingleBit && !mask->IsBitValue)
                return answer(false, "!IsBitValue, return false");
            const std::uint16_t word = (*words)[static_cast<std::size_t>(conf->WordShift)];
            return WordData::CheckMask(word, mask) ? answer(true, "return true")
                                                   : answer(false, "return false");
        }
        case ConfigurationMethod::CustomHIDCommand: {
            // The rule's data is the command itself, not an expected value. The test passes on any
            // non-empty reply, whose content is not compared, and SendHIDCommand can hold the
            // calling thread for some 12 seconds when no reply comes.
            const auto command = conf->PSKeyDataBytes();
            if (!command) return answer(false, "PSKeyData is null, return false");
            const auto reply = SendHIDCommand(*command);
            return reply && !reply->empty() ? answer(true, "return true") : answer(false, "return false");
        }
        default:
            // Text fields and rules of no known method never fail a test.
            return answer(true, "return true");
    }
}

// Returns the first text that can be read, going through the groups in order. An empty result can
// mean no rules, no text rule, no readable key or an empty text; only the log tells these apart.
std::string SimpleDevice::ReadTextField(const std::string& key) {
    Logger::Debug("SimpleDevice ReadTextField(): key = " + key);
    if (const auto rules = LookUp(CurrentADK(), kReadTextFieldTexts, key, std::string(), std::string())) {
        for (const auto& group : Groups(*rules)) {
            for (const auto& rule : group) {
                if (!rule || rule->MethodValue() != ConfigurationMethod::TextField) continue;
                const auto words = ReadPSKey(rule->PSKey);
                if (!words) {
                    Logger::Warn("SimpleDevice ReadTextField(): textData is null");
                    // An unreadable key does not end the search: the next text rule is tried, in
                    // this group or a later one.
                    continue;
                }
                const std::string text = PSKeyText::Unpack(*words);
                Logger::Debug("SimpleDevice ReadTextField(): return " + text);
                return text;
            }
        }
    }
    Logger::Debug("SimpleDevice ReadTextField(): return String.Empty");
    return std::string();
}

// Goes the opposite way from the other lookups, from key numbers to the settings kept in them.
// Each setting found takes its keys out of "unnamed", and what is left at the end is listed by
// number. Without an ADK no setting can be found, so the result is just the distinct keys.
std::vector<SimpleDevice::SettingInKeys> SimpleDevice::SettingsInPSKeys(
    const std::vector<std::uint16_t>& keys) const {
    using Kind = SettingInKeys::Kind;
    std::vector<SettingInKeys> found;
    const auto adk = CurrentADK();
    std::vector<std::uint16_t> unnamed = keys;
    // Whether a rule of the key (any group) keeps its setting in one of the keys.
    const auto kept = [&](const std::optional<std::string>& key, const std::optional<std::string>& subKey,
                          const std::optional<std::string>& subType) {
        // The caller relies on more than the answer: a call also strikes the matched keys from
        // "unnamed". It must therefore run for each candidate, even when an earlier one has
        // already settled that the setting is listed.
        if (!adk || !key || key->empty() || !adk->IsConfigurationsContainKey(key, subKey, subType))
            return false;
        const auto rules = adk->GetConfigurationsByKey(key, subKey, subType);
        bool any = false;
        for (const auto& rule : rules.value_or(std::vector<std::shared_ptr<Configuration>>{})) {
            // Tested before the cast, which would otherwise wrap: 65541 would become 5 and match a
            // key the rule does not mean.
            if (!rule || rule->PSKey < 0 || rule->PSKey > 0xFFFF) continue;
            const auto psKey = static_cast<std::uint16_t>(rule->PSKey);
            // Searched in "keys", not in "unnamed", so a key shared by two settings names both of
            // them.
            if (std::find(keys.begin(), keys.end(), psKey) == keys.end()) continue;
            any = true;
            // Removes each occurrence of the number, so a key passed in twice is not left over
            // once.
            std::erase(unnamed, psKey);
        }
        return any;
    };
    const auto add = [&](Kind kind, std::shared_ptr<DeviceOption> option = nullptr) {
        found.push_back({kind, std::move(option), 0});
    };
    const auto settings = CurrentDeviceSettings();
    if (settings && settings->TalvoButtons) {
        bool button = false;
        // The call to kept stands left of "||" on purpose: the other way round, the first match
        // would skip the remaining buttons and leave their keys to be listed by number.
        for (const TalvoButton* choice : *settings->TalvoButtons)
            if (choice) button = kept(choice->Name, std::string(), std::string()) || button;
        // However many buttons match, they make one entry.
        if (button) add(Kind::TalvoButton);
    }
    for (const auto& option : DeviceOptions()) {
        if (!option) continue;
        bool any = false;
        // State and value suboptions are looked up under different types, but a match in either
        // adds the option once.
        for (const auto& [list, type] :
             {std::pair{option->StateSubOptions(), "state"}, std::pair{option->ValueSubOptions(), "value"}})
            for (const auto& sub : list.value_or(std::vector<std::shared_ptr<DeviceSubOption>>{}))
                if (sub) any = kept(option->Name, sub->Name, std::string(type)) || any;
        if (any) add(Kind::DeviceOption, option);
    }
    const auto onOff = [&](ConfigurationType on, ConfigurationType off, Kind kind) {
        // Both looked at, so that neither rule's keys are listed on their own.
        const bool inOn = kept(on.ToString(), std::string(), std::string());
        const bool inOff = kept(off.ToString(), std::string(), std::string());
        if (inOn || inOff) add(kind);
    };
    onOff(ConfigurationType::A2DPOn, ConfigurationType::A2DPOff, Kind::A2DP);
    onOff(ConfigurationType::MultipointOn, ConfigurationType::MultipointOff, Kind::Multipoint);
    if (kept(ConfigurationType(ConfigurationType::ClearPairingMemory).ToString(), std::string(),
             std::string()))
        add(Kind::PairingMemory);
    // Runs last, when the settings above have claimed their keys. Duplicates may still be in the
    // list: 7, 7, 9 gives one entry for 7 and one for 9.
    for (const std::uint16_t key : unnamed)
        if (std::none_of(found.begin(), found.end(),
                         [&](const auto& each) { return each.kind == Kind::PSKey && each.psKey == key; }))
            found.push_back({Kind::PSKey, nullptr, key});
    return found;
}

// Applies a setting as a unit: each rule of the first rule's group is written in list order, and
// the first failure has RollBack write back what the journal holds. A false answer can thus come
// before any write or after a rollback.
bool SimpleDevice::ApplyConfiguration(const std::string& key, const std::optional<std::string>& textField,
                                      const std::optional<std::string>& subKey,
                                      const std::optional<std::string>& subType) {
    Logger::Debug("SimpleDevice ApplyConfiguration(): type = " + key);
    if (textField) Logger::Debug("SimpleDevice ApplyConfiguration(): textField = " + *textField);
    const auto rules = LookUp(CurrentADK(), kApplyTexts, key, subKey, subType);
    if (!rules) {
        Logger::Debug("SimpleDevice ApplyConfiguration(): return false");
        return false;
    }
    // Only the group of the first rule is applied; the others are other ways of saying the same.
    const std::int64_t group = rules->front() ? rules->front()->GroupIndex : 0;
    // A null rule counts as group 0, as in Groups. If it falls into the chosen group it is not
    // passed over: ApplyRule refuses it and the group fails.
    const auto inGroup = [group](const std::shared_ptr<Configuration>& rule) {
        return (rule ? rule->GroupIndex : 0) == group;
    };
    // A text the headset would give back otherwise, or that one write cannot take, is not written.
    const bool takesText = std::any_of(rules->begin(), rules->end(), [&](const auto& rule) {
        if (!rule || !inGroup(rule)) return false;
        const ConfigurationMethod method = rule->MethodValue();
        return method == ConfigurationMethod::TextField || method == ConfigurationMethod::DependsOnTextField;
    });
    // Tested before the first write, so a refused text leaves the headset as it was. Rules outside
    // the chosen group do not matter, and a group without text rules ignores the text.
    if (takesText && textField && !PSKeyText::IsHoldableTextField(*textField)) {
        Logger::Warn("SimpleDevice ApplyConfiguration(): the headset cannot hold the text of " + key +
                     ", return false");
        return false;
    }
    // A group of one rule has nothing to write back.
    ApplyJournal journal;
    // The null pointer also spares a lone rule the extra key read that ApplyRule makes for the
    // journal.
    ApplyJournal* const kept = std::count_if(rules->begin(), rules->end(), inGroup) > 1 ? &journal : nullptr;
    for (const auto& rule : *rules) {
        if (!inGroup(rule)) continue;
        if (!ApplyRule(rule, textField, kept)) {
            // A setting half on the headset is neither the old one nor the new one: what the group
            // wrote goes back as it was read.
            RollBack(key, journal);
            Logger::Debug("SimpleDevice ApplyConfiguration(): return false");
            return false;
        }
    }
    Logger::Debug("SimpleDevice ApplyConfiguration(): return true");
    return true;
}

// Applies one rule outside any group: without a journal nothing is remembered, and a failed write
// is not followed by a rollback.
bool SimpleDevice::ApplyConfiguration(const std::shared_ptr<Configuration>& conf,
                                      const std::optional<std::string>& textFieldVal) {
    return ApplyRule(conf, textFieldVal, nullptr);
}

// Works through what it can: a key that fails to go back is logged and the next is still tried. It
// reports nothing to the caller, whose answer is false in either case.
void SimpleDevice::RollBack(const std::string& key, const ApplyJournal& journal) {
    // Nothing was touched when the first rule was refused before its write, so there is nothing to
    // restore or to warn about.
    if (journal.entries.empty() && journal.unknown.empty() && !journal.hidCommandSent) return;
    Logger::Warn("SimpleDevice ApplyConfiguration(): " + key + " failed part-way, writing back " +
                 std::to_string(journal.entries.size()) + " PS keys");
    // Newest first: a key written twice ends as it was before the first write.
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
        if (!WritePSKey(it->key, it->before))
            Logger::Warn("SimpleDevice ApplyConfiguration(): PS key " + std::to_string(it->key) +
                         " could not be written back");
    for (const std::int64_t unreadable : journal.unknown)
        Logger::Warn("SimpleDevice ApplyConfiguration(): PS key " + std::to_string(unreadable) +
                     " was unreadable before, left as written");
    if (journal.hidCommandSent)
        Logger::Warn("SimpleDevice ApplyConfiguration(): a HID command of " + key + " was sent already");
}

// Writes one rule to the headset. A null journal means that nobody will roll back. With one, the
// key's earlier words are recorded ahead of the write, so the journal covers the failing rule too.
bool SimpleDevice::ApplyRule(const std::shared_ptr<Configuration>& conf,
                             const std::optional<std::string>& text, ApplyJournal* journal) {
    const std::string prefix = "SimpleDevice ApplyConfiguration(conf): ";
    const auto answer = [&](bool result) {
        Logger::Debug(prefix + (result ? "return true" : "return false"));
        return result;
    };
    const auto fail = [&](const char* why) {
        Logger::Debug(prefix + why);
        return false;
    };
    if (!conf) return answer(false);
    // The key's words before a whole-key write, for the journal; a word update reads them anyway.
    const auto write = [&](const std::optional<Words>& words, const std::optional<Words>& before) {
        // Has to come before the write: if WritePSKey fails, the key must already be in the
        // journal for RollBack to restore it.
        if (journal) journal->Remember(conf->PSKey, before);
        return answer(WritePSKey(conf->PSKey, words));
    };
    // Reads the key only when its words are still needed. The empty result for a key already in
    // the journal does not mark it as unreadable, because Remember returns early for such a key.
    const auto readBefore = [&]() -> std::optional<Words> {
        return journal && !journal->Has(conf->PSKey) ? ReadPSKey(conf->PSKey) : std::nullopt;
    };

    const ConfigurationMethod method = conf->MethodValue();
    switch (method) {
        case ConfigurationMethod::TextField: {
            if (!text) return answer(false);
            Logger::Debug(prefix + "configuration Method is TextField");
            const auto before = readBefore();
            return write(PSKeyText::TextField(*text), before);
        }
        case ConfigurationMethod::EntirePSKey: {
            Logger::Debug(prefix + "configuration Method is EntirePSKey");
            // Accepts 1 to 65534; both 0 and 65535 are refused before anything is read or written.
            if (conf->PSKey <= 0 || conf->PSKey >= 0xFFFF)
                return fail("PSKey <= 0 or PSKey >= ushort.MaxValue, return false");
            const auto before = readBefore();
            return write(conf->PSKeyData(), before);
        }
        case ConfigurationMethod::SingleWord:
        case ConfigurationMethod::SingleBit:
        case ConfigurationMethod::DependsOnTextField: {
            if (method == ConfigurationMethod::DependsOnTextField && !text) return answer(false);
            if (method == ConfigurationMethod::SingleBit) {
                Logger::Debug(prefix + "configuration Method is SingleBit");
            } else {
                Logger::Debug(prefix + "configuration Method is SingleByte");
            }
            // One word is changed and the whole key written back, so the other words must be read
            // first. The read also sees what earlier rules of the group wrote, which lets several
            // rules change different words or bits of one key in turn.
            auto words = ReadPSKey(conf->PSKey);
            if (!words || !conf->WordValue) return fail("data is null or empty, return false");
            if (conf->WordShift < 0 || conf->WordShift >= static_cast<std::int64_t>(words->size()))
                return fail("ByteShift < 0 or ByteShift >= data Length, return false");
            const bool bits = conf->WordValue->IsBitValue;
            if (method != ConfigurationMethod::SingleBit && bits) return fail("IsBitValue, return false");
            if (method == ConfigurationMethod::SingleBit && !bits) return fail("!IsBitValue, return false");
            // DependsOnTextField is left out because its mask is not laid over the word as it
            // stands: LengthBase takes only the number it starts with.
            if (method != ConfigurationMethod::DependsOnTextField && !IsMaskOfItsBase(*conf->WordValue))
                return fail("the mask is no word of its base, return false");
            auto mask = conf->WordValue;
            if (method == ConfigurationMethod::DependsOnTextField) {
                // The rule's own mask stays as the ADK has it; this application works on a copy.
                const auto length = static_cast<std::int64_t>(PSKeyText::TextField(*text).size());
                // With a mask of "0x0010" and a text that TextField turns into 5 words, the new
                // mask stands for 16 + 5 = 21.
                mask = WordData::initWithNumber(LengthBase(conf->WordValue->Word.Get().value_or("")) + length,
                                                false);
            }
            const std::size_t at = static_cast<std::size_t>(conf->WordShift);
            const std::int64_t value = WordData::ApplyMaskInt((*words)[at], mask);
            // The result is kept in 64 bits so that a value too large for a word is caught here,
            // and not cut to its low 16 bits by the cast below.
            if (value < 0 || value > 0xFFFF)
                return fail("value < 0 or value > ushort.MaxValue, return false");
            // Copied before the change, so the journal gets the old words without a second read.
            const Words before = *words;
            (*words)[at] = static_cast<std::uint16_t>(value);
            return write(words, before);
        }
        case ConfigurationMethod::CustomHIDCommand: {
            const auto command = conf->PSKeyDataBytes();
            if (!command) return fail("PSKeyData is null, return false");
            if (journal) journal->hidCommandSent = true;
            // No answer is awaited: true means that the command was handed over, not that the
            // headset carried it out.
            return answer(SendHIDCommandForNewInstance(*command));
        }
        // A rule of no known method fails here, while the test of such a rule passes.
        default:
            return answer(false);
    }
}
