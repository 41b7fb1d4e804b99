// Fuzzes the mapping of service answers: the input is read as the record list of every record type;
// each record must write itself back to the same record, every view must read without harm, and the
// records of all types are linked into one catalogue and walked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/AvailableUpdate.h"
#include "model/Catalogue.h"
#include "model/FirmwareContent.h"
#include "model/ZyrUser.h"
#include "platform/record/RecordJson.h"

namespace {

// Aborting makes a broken rule end the run like a crash, which ties the failure to the input being
// tried.
void Check(bool condition) {
    if (!condition) std::abort();
}

// The word's own text serves as input to its masks, next to one fixed number. Results are dropped:
// the calls only have to return. A null word is accepted because a rule may carry none.
void Exercise(const std::shared_ptr<WordData>& word) {
    if (!word) return;
    (void)word->ToInt();
    const auto text = word->Word.Get();
    (void)WordData::CheckMask(text, word);
    (void)WordData::ApplyMaskInt(text, word);
    (void)WordData::CheckMask(std::int64_t{0x0a1f}, word);
    (void)WordData::ApplyMaskInt(std::int64_t{0x0a1f}, word);
}

void Exercise(const std::optional<std::vector<std::shared_ptr<Configuration>>>& rules) {
    if (!rules) return;
    for (const auto& rule : *rules) {
        (void)rule->MethodValue();
        (void)rule->PSKeyData();
        (void)rule->PSKeyDataBytes();
        Exercise(rule->WordValue);
    }
}

// Gathers lookup keys from the record while visiting its containers, then asks for each key under
// three sub-types. Keys taken from the record make hits likely, which fixed names alone would
// seldom give.
void Exercise(const Adk& adk) {
    (void)adk.PSKeysToBackup();
    (void)adk.VersionData();
    const auto containers = adk.Configurations();
    // These two pairs keep the lookups running when the record has no containers: 2 keys by 3
    // sub-types is 6 rounds. One container with two state sub-options and no value ones adds 1 + 2
    // keys, so 5 keys and 15 rounds.
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> keys{{"A2DPOn", ""},
                                                                                        {"", ""}};
    if (containers) {
        for (const auto& container : *containers) {
            (void)container->GetKey();
            (void)container->TypeValue();
            Exercise(container->Configurations);
            keys.emplace_back(container->TalvoButtonName, "");
            // Pointers let one loop serve both members without copying them: `*subs` may hold no
            // list, and `**subs` is the list itself.
            for (const auto* subs : {&container->StateSubOptions, &container->ValueSubOptions}) {
                if (!*subs) continue;
                for (const auto& sub : **subs) {
                    Exercise(sub->Configurations);
                    // A sub-option is looked up under its container's device option name, while
                    // the container's own key above uses the button name.
                    keys.emplace_back(container->DeviceOptionName, sub->SubOptionName);
                }
            }
        }
    }
    for (const auto& [key, subKey] : keys) {
        for (const char* subType : {"", "state", "value"}) {
            const bool contains = adk.IsConfigurationsContainKey(key, subKey, std::string(subType));
            const auto rules = adk.GetConfigurationsByKey(key, subKey, std::string(subType));
            // Holds in one direction only: rules that are found imply that the key is contained,
            // but a contained key may come without rules.
            Check(contains || !rules);
        }
    }
}

void Exercise(const AdkVersionInterval& interval) { (void)interval.Interval(); }

void Exercise(const ApplicationSettings& settings) {
    (void)settings.ProductVersionType();
    (void)settings.DisplayUpdatesNotificationsOption();
    (void)settings.LogLevel();
    (void)VersionInterval::IsVersionInIntervals(Version::initWithVersion("104.1.0"),
                                                settings.VersionIntervals());
    if (auto formats = settings.FirmwareVersionFormats())
        (void)FirmwareVersionFormat::GetVersion(settings.Name, *formats);
    (void)settings.ReadMeDocumentBytes();
}

// A template, so the two update types need no common base, only these three members.
template <typename Update>
void ExerciseUpdate(const Update& update) {
    (void)update.ProductVersionType();
    (void)update.VersionData();
    (void)update.ReleaseNoteDocumentBytes();
}
void Exercise(const ApplicationUpdate& update) { ExerciseUpdate(update); }
void Exercise(const ApplicationUpdateInfo& update) { ExerciseUpdate(update); }

void Exercise(const AvailableUpdate& update) { (void)update.Type(); }

void Exercise(const CoreConfiguration& configuration) {
    (void)configuration.ToString();
    // Sends the product id through its hex text into a fresh record, which must end up with the
    // same number. Negative ids are exempt from the comparison.
    CoreConfiguration copy;
    copy.SetProductIdHex(configuration.ProductIdHex());
    Check(configuration.ProductId < 0 || copy.ProductId == configuration.ProductId);
    // Hands decimal digits to the hex setter, with a minus sign for a negative id, such as "-5".
    // Nothing is compared; the setter only has to cope with the text.
    copy.SetVendorIdHex(std::to_string(configuration.VendorId));
}

void Exercise(const DeviceModel& model) {
    (void)model.FriendlyNames();
    (void)model.FriendlyNamesNotContains();
    (void)model.IconByteArray();
}

void Exercise(const DeviceOption& option) {
    (void)option.StateStringsForComboBox();
    (void)option.ValueStringsForComboBox();
    (void)option.IsStateSubOptionsComboBoxHidden();
    (void)option.IsValueSubOptionsComboBoxHidden();
    (void)option.IsIconHidden();
}

void Exercise(const DeviceOptionChinese& texts) {
    (void)texts.StateSubOptions();
    (void)texts.ValueSubOptions();
}

void Exercise(const DeviceOptionCustomData& data) {
    (void)data.StateSubOptions();
    (void)data.ValueSubOptions();
}

void Exercise(const DeviceSettings& settings) {
    (void)settings.ApplySettingsOption();
    (void)settings.DefaultA2DPChoice();
    (void)settings.DefaultMultipointChoice();
    (void)settings.VersionIntervals();
    (void)settings.DFUFileNameFormat();
    (void)settings.EraseFileNameFormat();
    (void)settings.TalvoButtonsEnabled();
    (void)settings.DeviceOptionsEnabled();
}

void Exercise(const Driver& driver) { (void)driver.VersionData(); }

void Exercise(const Firmware& firmware) {
    (void)Firmware::IsFirmwareNull(&firmware);
    (void)firmware.VersionData();
    (void)firmware.VersionIntervals();
    (void)firmware.TwoStepIntervals();
    (void)firmware.MessageVersionIntervals();
}

void Exercise(const OS& system) { (void)system.OSType(); }
void Exercise(const TalvoButton& button) { (void)button.IsTextFieldHidden(); }
// The mask calls take a shared pointer, so the record is copied into one and passed to the first
// overload.
void Exercise(const WordData& word) { Exercise(std::make_shared<WordData>(word)); }

void Exercise(const ZyrUser& user) {
    (void)user.ZyrProducts();
    (void)user.ZyrDevices();
    (void)user.DefaultBrowserVersion();
}

// Catches the record types that have no overload of their own, for which only the checks in Map
// apply. A new overload must stand above Map: declared below it, it would not be found, and this
// empty one would be chosen silently.
template <typename T>
void Exercise(const T&) {}

// Reads the text as a list of T; every record must read back as itself from what it writes.
template <typename T>
std::vector<std::shared_ptr<T>> Map(const std::string& text) {
    auto list = T::ListFromJsonText(text);
    for (const auto& record : list) {
        const auto written = record->ToJsonObject();
        // Compares what is written before and after a second reading. Anything the first reading
        // dropped from the input is absent from both sides and goes unnoticed.
        Check(T::FromJsonText(record->ToJsonText())->ToJsonObject() == written);
        Exercise(*record);
    }
    // Only the number of records is compared for the list as a whole, since the contents were
    // checked one by one above. The line after it reads the same text as a single record, and that
    // result is used without a null check.
    Check(T::ListFromJsonText(platform::record::ListToJsonText(list, false)).size() == list.size());
    (void)T::FromJsonText(text)->ToJsonText(false);
    return list;
}

// Runs the lookups over linked records, which Map cannot do because it sees each type alone.
void Walk(const Catalogue& catalogue) {
    const auto version = Version::initWithVersion("1.0");
    for (const DeviceModel* model : catalogue.Records<DeviceModel>()) {
        for (const CoreConfiguration* configuration : *model->CoreConfigurations) {
            // The last two arguments are always opposite, so each configuration is asked for
            // twice: with false and true, then with true and false.
            for (bool testEngine : {false, true}) {
                (void)model->GetCoreConfiguration(configuration->VendorId, configuration->ProductId, version,
                                                  configuration->Mode(), testEngine, !testEngine);
            }
        }
    }
    // Takes the configurations straight from the catalogue instead of through their models.
    for (const CoreConfiguration* configuration : catalogue.Records<CoreConfiguration>()) {
        (void)configuration->GetDeviceSettings(version, true);
        // Finding no Adk is fine, but one returned for a false last argument must be enabled.
        if (const Adk* adk = configuration->GetAdk(version, false)) Check(adk->IsEnabled);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every list is read from the same text, so one input supplies the records of all types that
    // are linked together.
    CatalogueLists lists;
    lists.adksDto = Map<Adk>(text);
    lists.adkVersionIntervalsDto = Map<AdkVersionInterval>(text);
    lists.applicationSettingsDto = Map<ApplicationSettings>(text);
    lists.applicationUpdatesDto = Map<ApplicationUpdate>(text);
    lists.coreConfigurationsDto = Map<CoreConfiguration>(text);
    lists.deviceModelsDto = Map<DeviceModel>(text);
    lists.deviceSettingsDto = Map<DeviceSettings>(text);
    lists.driversDto = Map<Driver>(text);
    lists.firmwaresDto = Map<Firmware>(text);
    lists.operatingSystemsDto = Map<OS>(text);
    lists.talvoButtonsDto = Map<TalvoButton>(text);
    lists.talvoButtonChineseDto = Map<TalvoButtonChinese>(text);
    lists.deviceOptionsDto = Map<DeviceOption>(text);
    lists.deviceOptionChineseDto = Map<DeviceOptionChinese>(text);
    lists.dFUHelpDocumentChineseDto = Map<DFUHelpDocumentChinese>(text);
    lists.externalFlashFirmwareDto = Map<ExternalFlashFirmware>(text);
    // From here on the lists are discarded: these types have no place in the catalogue lists and
    // are mapped only for the checks inside Map.
    Map<ApplicationUpdateInfo>(text);
    Map<AvailableUpdate>(text);
    Map<Configuration>(text);
    Map<ConfigurationsContainer>(text);
    Map<ConfigurationsSubContainer>(text);
    Map<DeviceOptionCustomData>(text);
    Map<DeviceSubOption>(text);
    Map<FirmwareContent>(text);
    Map<TalvoButtonCustomData>(text);
    Map<WordData>(text);
    Map<ZyrDeviceStatistics>(text);
    Map<ZyrFirmwareUpdateStatistics>(text);
    Map<ZyrProductStatistics>(text);
    Map<ZyrUser>(text);
    // Link takes over the lists, so they must not be used afterwards. The catalogue it returns
    // lives until the end of this statement, which covers the whole walk and the plain pointers
    // used in it.
    Walk(*Catalogue::Link(std::move(lists)));
    return 0;
}
