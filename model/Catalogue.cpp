/*
 * Turns separately delivered lists of records into one catalogue whose records point at each
 * other. Link() first reduces each list to one record per non-zero id, then hands the lists to the
 * catalogue, makes plain-pointer views of them and finally resolves ids into links. LinkAll builds
 * hash indexes over the views once, so a link costs a lookup instead of a search through a list.
 * Positions in the indexes refer to the views, which must not change while linking runs. The
 * records are owned by the lists; the views and the links made here own nothing.
 */
#include "model/Catalogue.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/Logger.h"

namespace {

using Ids = std::optional<std::vector<std::int64_t>>;
// Marks both "no record" and the end of a chain, so it can't be a position: a list has to stay
// shorter than this number.
constexpr std::uint32_t kNone = UINT32_MAX;

// The positions of a list's records by one of their ids, each id's positions in list order: the
// first position per id in a map, the rest chained. Built in one pass.
class IdIndex {
  public:
    // The key function picks the id to index by: the record's own id or a reference to another
    // record. Entries are dereferenced without a null check, which is why the indexes are built
    // over views.
    template <typename X, typename Key>
    IdIndex(const std::vector<X*>& list, Key key) : next_(list.size(), kNone) {
        first_.reserve(list.size());
        // Runs from the back, so that each earlier position becomes the new head of its id's
        // chain. For the ids 7, 9, 7 it sets the head of 7 to 2, the head of 9 to 1, then links
        // position 0 to 2 and makes 0 the head of 7. Visiting 7 gives 0, then 2.
        for (std::size_t i = list.size(); i-- > 0;) {
            auto [it, inserted] = first_.try_emplace(key(*list[i]), static_cast<std::uint32_t>(i));
            if (!inserted) {
                next_[i] = it->second;
                it->second = static_cast<std::uint32_t>(i);
            }
        }
    }

    // Gives the lowest position with this id, or kNone when the id does not occur.
    std::uint32_t First(std::int64_t id) const {
        auto it = first_.find(id);
        return it == first_.end() ? kNone : it->second;
    }
    // Calls the visitor with ascending positions, and not at all for an unknown id. ByReference
    // relies on that order.
    template <typename Visit>
    void ForEach(std::int64_t id, Visit visit) const {
        for (std::uint32_t i = First(id); i != kNone; i = next_[i])
            visit(i);
    }

  private:
    std::unordered_map<std::int64_t, std::uint32_t> first_;
    std::vector<std::uint32_t> next_;
};

// Turns positions into records, once each and in list order. It sorts and shortens the caller's
// vector in place: positions 4, 1, 4 become 1, 4.
template <typename X>
std::vector<X*> Pick(const std::vector<X*>& others, std::vector<std::uint32_t>& positions) {
    std::sort(positions.begin(), positions.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<X*> picked;
    picked.reserve(positions.size());
    for (std::uint32_t i : positions)
        picked.push_back(others[i]);
    return picked;
}

// Every record of `others` whose id `ids` names, in the order of `others`.
template <typename X>
std::vector<X*> ByIds(const Ids& ids, const std::vector<X*>& others, const IdIndex& index) {
    std::vector<std::uint32_t> positions;
    // Absent ids leave the result empty, and ids without a record add nothing.
    if (ids) {
        for (std::int64_t id : *ids)
            index.ForEach(id, [&](std::uint32_t i) { positions.push_back(i); });
    }
    // The ids may come in any order and repeat; Pick restores list order and drops the repeats.
    return Pick(others, positions);
}

// Every record of `others` whose back-reference is `id`, in the order of `others`.
template <typename X>
std::vector<X*> ByReference(std::int64_t id, const std::vector<X*>& others, const IdIndex& index) {
    std::vector<X*> picked;
    // A single id visits distinct positions in ascending order, so neither sorting nor removing
    // duplicates is needed here.
    index.ForEach(id, [&](std::uint32_t i) { picked.push_back(others[i]); });
    return picked;
}

template <typename X>
X* FirstById(std::int64_t id, const std::vector<X*>& others, const IdIndex& index) {
    const std::uint32_t i = index.First(id);
    // Null tells the caller that the id names no record.
    return i == kNone ? nullptr : others[i];
}

// Plain pointers to the records of a list, valid as long as something owns those records.
template <typename T>
std::vector<T*> View(const std::vector<std::shared_ptr<T>>& list) {
    std::vector<T*> view;
    view.reserve(list.size());
    for (const auto& record : list) {
        // Link() has already removed null entries, but Unlinked() can be given lists that still
        // hold them.
        if (record) view.push_back(record.get());
    }
    return view;
}

// One record per id, the first delivered: a later copy names nothing apart from it, so every link and
// lookup by the id reaches the first. Each id delivered more than once is logged once. Records without
// an id (0) stay as delivered: nothing names them apart.
template <typename T, typename Id>
void KeepFirstOfEachId(std::vector<std::shared_ptr<T>>& list, const char* kind, Id id) {
    std::unordered_map<std::int64_t, int> copies;
    std::vector<std::int64_t> repeated;
    std::vector<std::shared_ptr<T>> kept;
    kept.reserve(list.size());
    for (auto& record : list) {
        // Null entries are dropped here, which also allows the id function to take a reference.
        if (!record) continue;
        const std::int64_t value = id(*record);
        if (value == 0) {
            kept.push_back(std::move(record));
            continue;
        }
        int& seen = copies[value];
        // The comparison uses the count before the increment, the next branch the count after it.
        // With id 5 delivered three times, the first copy is kept, the second makes the count 2
        // and notes the id, and the third only raises the count to 3, so the id is noted once.
        if (seen++ == 0) {
            kept.push_back(std::move(record));
        } else if (seen == 2) {
            repeated.push_back(value);
        }
    }
    // Logged after the loop, when the counts are final; the ids appear in the order in which their
    // second copy was met.
    for (std::int64_t value : repeated) {
        Logger::Warn(std::string("Catalogue Link(): ") + kind + " " + std::to_string(value) + " delivered " +
                     std::to_string(copies[value]) + " times, the first one is used");
    }
    // The kept records were moved out of the old list, so it holds nulls in their place and has to
    // be replaced. Dropped copies lose this list's ownership here.
    list = std::move(kept);
}

// Applies the rule to each list with the id that names its own records, not the id they refer to:
// button texts go by TalvoButtonChineseId, so several texts of one button remain. A new list in
// CatalogueLists needs its own call.
void KeepFirstOfEachId(CatalogueLists& l) {
    KeepFirstOfEachId(l.adksDto, "Adk", [](const Adk& r) { return r.AdkId; });
    KeepFirstOfEachId(l.adkVersionIntervalsDto, "AdkVersionInterval",
                      [](const AdkVersionInterval& r) { return r.AdkVersionIntervalId; });
    KeepFirstOfEachId(l.applicationSettingsDto, "ApplicationSettings",
                      [](const ApplicationSettings& r) { return r.ApplicationSettingsId; });
    KeepFirstOfEachId(l.applicationUpdatesDto, "ApplicationUpdate",
                      [](const ApplicationUpdate& r) { return r.ApplicationUpdateId; });
    KeepFirstOfEachId(l.coreConfigurationsDto, "CoreConfiguration",
                      [](const CoreConfiguration& r) { return r.CoreConfigurationId; });
    KeepFirstOfEachId(l.deviceModelsDto, "DeviceModel", [](const DeviceModel& r) { return r.DeviceModelId; });
    KeepFirstOfEachId(l.deviceSettingsDto, "DeviceSettings",
                      [](const DeviceSettings& r) { return r.DeviceSettingsId; });
    KeepFirstOfEachId(l.driversDto, "Driver", [](const Driver& r) { return r.DriverId; });
    KeepFirstOfEachId(l.firmwaresDto, "Firmware", [](const Firmware& r) { return r.FirmwareId; });
    KeepFirstOfEachId(l.operatingSystemsDto, "OS", [](const OS& r) { return r.OSId; });
    KeepFirstOfEachId(l.talvoButtonsDto, "TalvoButton", [](const TalvoButton& r) { return r.TalvoButtonId; });
    KeepFirstOfEachId(l.talvoButtonChineseDto, "TalvoButtonChinese",
                      [](const TalvoButtonChinese& r) { return r.TalvoButtonChineseId; });
    KeepFirstOfEachId(l.deviceOptionsDto, "DeviceOption",
                      [](const DeviceOption& r) { return r.DeviceOptionId; });
    KeepFirstOfEachId(l.deviceOptionChineseDto, "DeviceOptionChinese",
                      [](const DeviceOptionChinese& r) { return r.DeviceOptionChineseId; });
    KeepFirstOfEachId(l.dFUHelpDocumentChineseDto, "DFUHelpDocumentChinese",
                      [](const DFUHelpDocumentChinese& r) { return r.DFUHelpDocumentChineseId; });
    KeepFirstOfEachId(l.externalFlashFirmwareDto, "ExternalFlashFirmware",
                      [](const ExternalFlashFirmware& r) { return r.ExternalFlashFirmwareId; });
}

}  // namespace

std::shared_ptr<Catalogue> Catalogue::Link(CatalogueLists lists) {
    // Has to come before the views are made: dropping a copy later could leave a view pointing at
    // a destroyed record.
    KeepFirstOfEachId(lists);
    auto catalogue = Unlinked(std::move(lists));
    // Reads the records through the views, so it needs the catalogue that Unlinked() has prepared.
    catalogue->LinkAll();
    return catalogue;
}

// Takes over the lists and makes the views, but neither removes repeated ids nor sets links.
std::shared_ptr<Catalogue> Catalogue::Unlinked(CatalogueLists lists) {
    std::shared_ptr<Catalogue> catalogue(new Catalogue());
    catalogue->lists_ = std::move(lists);
    // Reads lists_, so it must follow the move above.
    catalogue->MakeViews();
    return catalogue;
}

void Catalogue::MakeViews() {
    auto& l = lists_;
    // The views are assigned by position, so their order here has to match that of views_.
    views_ = {View(l.adksDto),
              View(l.adkVersionIntervalsDto),
              View(l.applicationSettingsDto),
              View(l.applicationUpdatesDto),
              View(l.coreConfigurationsDto),
              View(l.deviceModelsDto),
              View(l.deviceSettingsDto),
              View(l.driversDto),
              View(l.firmwaresDto),
              View(l.operatingSystemsDto),
              View(l.talvoButtonsDto),
              View(l.talvoButtonChineseDto),
              View(l.deviceOptionsDto),
              View(l.deviceOptionChineseDto),
              View(l.dFUHelpDocumentChineseDto),
              View(l.externalFlashFirmwareDto)};
}

// Sets the links of all record types from their ids. Each side of a relation is resolved from its
// own id list: if model 3 names configuration 8 but configuration 8 does not name model 3, the
// link exists only from the model. Linking again computes the link lists anew instead of adding to
// them.
void Catalogue::LinkAll() {
    const auto& adks = Records<Adk>();
    const auto& intervals = Records<AdkVersionInterval>();
    const auto& settings = Records<ApplicationSettings>();
    const auto& updates = Records<ApplicationUpdate>();
    const auto& configurations = Records<CoreConfiguration>();
    const auto& models = Records<DeviceModel>();
    const auto& deviceSettings = Records<DeviceSettings>();
    const auto& drivers = Records<Driver>();
    const auto& firmwares = Records<Firmware>();
    const auto& systems = Records<OS>();
    const auto& buttons = Records<TalvoButton>();
    const auto& buttonTexts = Records<TalvoButtonChinese>();
    const auto& options = Records<DeviceOption>();
    const auto& optionTexts = Records<DeviceOptionChinese>();
    const auto& helpDocuments = Records<DFUHelpDocumentChinese>();
    const auto& flashParts = Records<ExternalFlashFirmware>();

    // The indexes up to optionById use a record's own id and serve ByIds and FirstById.
    const IdIndex adkById(adks, [](const Adk& r) { return r.AdkId; });
    const IdIndex intervalById(intervals, [](const AdkVersionInterval& r) { return r.AdkVersionIntervalId; });
    const IdIndex settingsById(settings,
                               [](const ApplicationSettings& r) { return r.ApplicationSettingsId; });
    const IdIndex updateById(updates, [](const ApplicationUpdate& r) { return r.ApplicationUpdateId; });
    const IdIndex configurationById(configurations,
                                    [](const CoreConfiguration& r) { return r.CoreConfigurationId; });
    const IdIndex modelById(models, [](const DeviceModel& r) { return r.DeviceModelId; });
    const IdIndex deviceSettingsById(deviceSettings,
                                     [](const DeviceSettings& r) { return r.DeviceSettingsId; });
    const IdIndex driverById(drivers, [](const Driver& r) { return r.DriverId; });
    const IdIndex firmwareById(firmwares, [](const Firmware& r) { return r.FirmwareId; });
    const IdIndex systemById(systems, [](const OS& r) { return r.OSId; });
    const IdIndex buttonById(buttons, [](const TalvoButton& r) { return r.TalvoButtonId; });
    const IdIndex optionById(options, [](const DeviceOption& r) { return r.DeviceOptionId; });
    // This index and the next three use the id of the record referred to, so one id can lead to
    // several records; they serve ByReference.
    const IdIndex buttonTextsByButton(buttonTexts,
                                      [](const TalvoButtonChinese& r) { return r.TalvoButtonId; });
    const IdIndex optionTextsByOption(optionTexts,
                                      [](const DeviceOptionChinese& r) { return r.DeviceOptionId; });
    const IdIndex helpByModel(helpDocuments, [](const DFUHelpDocumentChinese& r) { return r.DeviceModelId; });
    const IdIndex flashByFirmware(flashParts, [](const ExternalFlashFirmware& r) { return r.FirmwareId; });

    for (DeviceModel* model : models) {
        model->CoreConfigurations = ByIds(model->CoreConfigurationsIds, configurations, configurationById);
        // Help documents name their model, not the other way round, so they are found by the
        // model's id.
        model->DFUHelpDocumentChineseData = ByReference(model->DeviceModelId, helpDocuments, helpByModel);
    }
    for (CoreConfiguration* configuration : configurations) {
        configuration->DeviceModels = ByIds(configuration->DeviceModelsIds, models, modelById);
        configuration->DeviceSettingsData =
            ByIds(configuration->DeviceSettingsIds, deviceSettings, deviceSettingsById);
        configuration->Firmwares = ByIds(configuration->FirmwaresIds, firmwares, firmwareById);
        configuration->Drivers = ByIds(configuration->DriversIds, drivers, driverById);
        configuration->AdkVersionIntervals =
            ByIds(configuration->AdkVersionIntervalsIds, intervals, intervalById);
    }
    for (DeviceSettings* record : deviceSettings) {
        record->CoreConfigurations = ByIds(record->CoreConfigurationsIds, configurations, configurationById);
        record->TalvoButtons = ByIds(record->TalvoButtonIds, buttons, buttonById);
        record->DeviceOptions = ByIds(record->DeviceOptionIds, options, optionById);
    }
    for (Firmware* firmware : firmwares) {
        firmware->CoreConfigurations =
            ByIds(firmware->CoreConfigurationsIds, configurations, configurationById);
        firmware->ExternalFlashFirmwareData = ByReference(firmware->FirmwareId, flashParts, flashByFirmware);
    }
    for (Driver* driver : drivers) {
        driver->CoreConfigurations = ByIds(driver->CoreConfigurationsIds, configurations, configurationById);
        driver->OperatingSystems = ByIds(driver->OperatingSystemsIds, systems, systemById);
    }
    for (AdkVersionInterval* interval : intervals) {
        // Assigned only when a record is found; otherwise the pointer keeps its value, which is
        // null in a new interval.
        if (auto* configuration = FirstById(interval->CoreConfigurationId, configurations, configurationById))
            interval->CoreConfigurationData = configuration;
        if (auto* adk = FirstById(interval->AdkId, adks, adkById)) interval->ADKData = adk;
    }
    for (TalvoButton* button : buttons) {
        button->DeviceSettingsData = ByIds(button->DeviceSettingsIds, deviceSettings, deviceSettingsById);
        // Texts carry the id of their button, so the button needs no list of text ids.
        button->TalvoButtonChineseData = ByReference(button->TalvoButtonId, buttonTexts, buttonTextsByButton);
    }
    for (DeviceOption* option : options) {
        option->DeviceSettingsData = ByIds(option->DeviceSettingsIds, deviceSettings, deviceSettingsById);
        option->DeviceOptionChineseData =
            ByReference(option->DeviceOptionId, optionTexts, optionTextsByOption);
    }
    for (Adk* adk : adks)
        adk->AdkVersionIntervals = ByIds(adk->AdkVersionIntervalsIds, intervals, intervalById);

    // Settings reach their operating systems from either side: the system's id list or the settings'.
    std::unordered_map<std::int64_t, std::vector<std::uint32_t>> settingsBySystem;
    // Collects, for each operating system id named by settings, the positions of those settings.
    // This spares a pass over the settings for each system.
    for (std::uint32_t i = 0; i < settings.size(); ++i) {
        if (const auto& ids = settings[i]->OperatingSystemsIds) {
            for (std::int64_t id : *ids)
                settingsBySystem[id].push_back(i);
        }
    }
    for (OS* system : systems) {
        system->Drivers = ByIds(system->DriversIds, drivers, driverById);
        std::vector<std::uint32_t> positions;
        // First the settings that the system names itself.
        if (system->ApplicationsSettingsIds) {
            for (std::int64_t id : *system->ApplicationsSettingsIds)
                settingsById.ForEach(id, [&](std::uint32_t i) { positions.push_back(i); });
        }
        // Then the settings that name this system; find() is used because operator[] would add an
        // empty entry for a system without any.
        if (auto it = settingsBySystem.find(system->OSId); it != settingsBySystem.end())
            positions.insert(positions.end(), it->second.begin(), it->second.end());
        // Settings named from both sides are listed once. If the system names the settings at
        // position 0 and those at 0 and 1 name the system, the positions 0, 0, 1 become 0, 1.
        system->ApplicationsSettings = Pick(settings, positions);
        system->ApplicationUpdates = ByIds(system->ApplicationUpdatesIds, updates, updateById);
    }
    // This direction reads the settings' own ids only; ApplicationsSettingsIds of the systems
    // plays no part in it.
    for (ApplicationSettings* record : settings)
        record->OperatingSystems = ByIds(record->OperatingSystemsIds, systems, systemById);
    // Replaces links set by the factory as well, since the result depends on OperatingSystemsIds
    // alone.
    for (ApplicationUpdate* update : updates)
        update->OperatingSystems = ByIds(update->OperatingSystemsIds, systems, systemById);
}
