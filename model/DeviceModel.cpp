/*
 * Picks the core configuration that fits an attached headset and checks that linked catalogue
 * records agree on the device model. The member GetCoreConfiguration logs and forwards to the
 * static one, which filters the model's links by vendor and product id. Only when several remain
 * does SelectTest turn the flags into a test on mode names, and the first candidate passing it
 * wins, so the order of the links matters. OtherModelsNamedBy goes the opposite way, from a
 * configuration and a firmware back to the models they name.
 */
#include "model/DeviceModel.h"

#include <algorithm>
#include <functional>

#include "model/CoreConfiguration.h"
#include "model/Firmware.h"
#include "model/ModelLog.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

namespace {

std::string ParameterLine(std::int64_t vendorId, std::int64_t productId, bool isTestEngineOpened,
                          bool isHIDOpened) {
    return "vendorId = " + std::to_string(vendorId) + ", productId = " + std::to_string(productId) +
           ", isTestEngineOpened = " + (isTestEngineOpened ? "true" : "false") +
           ", isHIDOpened = " + (isHIDOpened ? "true" : "false");
}

bool Has(const std::string& name, const char* part) { return String::Contains(name, part); }

// The test of a candidate's mode name that the flags select.
using ModeTest = std::function<bool(const std::string&)>;

// Used only when at least two candidates share both ids. The order of the checks is the priority:
// product id 0xFFFF, then the test engine, then a known firmware version, then the HID flag with
// the mode. The lambdas capture nothing, so the returned test does not depend on these arguments
// staying alive.
ModeTest SelectTest(std::int64_t productId, const std::shared_ptr<Version>& fwVersion, ModeType mode,
                    bool isTestEngineOpened, bool isHIDOpened) {
    const std::string modeName = mode.ToString();
    const bool unknown = mode.rawValue() == ModeType(ModeType::Unknown).rawValue();
    if (productId == 0xFFFF) {
        if (!isTestEngineOpened) return [](const std::string& n) { return Has(n, "DFU") && !Has(n, "USB"); };
        // An unknown earlier mode counts as Custom_Commands here.
        if (unknown || Has(modeName, "Custom_Commands"))
            return [](const std::string& n) { return Has(n, "USB_DFU") && Has(n, "Custom_Commands"); };
        if (Has(modeName, "Prompt"))
            return [](const std::string& n) { return Has(n, "USB_DFU") && Has(n, "Prompt"); };
        return [](const std::string& n) {
            return Has(n, "USB_DFU") && !Has(n, "Custom_Commands") && !Has(n, "Prompt");
        };
    }
    // From here on the product id is not 0xFFFF. With the test engine open, neither the earlier
    // mode nor the firmware version is consulted.
    if (isTestEngineOpened) return [](const std::string& n) { return Has(n, "USB") && !Has(n, "DFU"); };
    auto customCommands = [](const std::string& n) { return Has(n, "HID") && Has(n, "Custom_Commands"); };
    // A known firmware version settles it: the earlier mode and isHIDOpened no longer matter.
    if (!Version::IsNullOrEmpty(fwVersion)) return customCommands;
    if (isHIDOpened && (unknown || Has(modeName, "Custom_Commands"))) return customCommands;
    // An unknown mode gets this far only with isHIDOpened false, because the line above took it
    // otherwise. With isHIDOpened false even an earlier Custom_Commands mode ends up with the
    // Prompt test.
    if (unknown || Has(modeName, "Prompt") || !isHIDOpened)
        return [](const std::string& n) { return Has(n, "HID") && Has(n, "Prompt"); };
    // Left over: opened as HID, with a known mode that names neither Custom_Commands nor Prompt.
    return
        [](const std::string& n) { return Has(n, "HID") && !Has(n, "Custom_Commands") && !Has(n, "Prompt"); };
}

}  // namespace

// The linked objects, CoreConfigurations and DFUHelpDocumentChineseData, have no entry; the
// relation to the configurations is listed as CoreConfigurationsIds.
const FieldTable<DeviceModel>& DeviceModel::Fields() {
    static const platform::NoDestructor<FieldTable<DeviceModel>> table{
        F("DeviceModelId", &DeviceModel::DeviceModelId),
        F("Name", &DeviceModel::Name),
        F("ReleasedName", &DeviceModel::ReleasedName),
        F("IsEnabled", &DeviceModel::IsEnabled),
        F("DFUHelpDocument", &DeviceModel::DFUHelpDocument),
        F("DFUHelpDocumentLocalization", &DeviceModel::DFUHelpDocumentLocalization),
        F("DFUHelpDocumentName", &DeviceModel::DFUHelpDocumentName),
        F("IconBytes", &DeviceModel::IconBytes),
        F("IconFileName", &DeviceModel::IconFileName),
        F("FriendlyNamesString", &DeviceModel::FriendlyNamesString),
        F("FriendlyNamesNotContainsString", &DeviceModel::FriendlyNamesNotContainsString),
        F("ReadFirmwareVersionKey", &DeviceModel::ReadFirmwareVersionKey),
        F("CoreConfigurationsIds", &DeviceModel::CoreConfigurationsIds),
    };
    return *table;
}

template class platform::record::Record<DeviceModel>;

CoreConfiguration* DeviceModel::GetCoreConfiguration(std::int64_t vendorId, std::int64_t productId,
                                                     const std::shared_ptr<Version>& fwVersion, ModeType mode,
                                                     bool isTestEngineOpened, bool isHIDOpened) const {
    {
        // The inner block ends this log scope before the static overload opens its own, so the two
        // do not nest.
        ModelLog::Scope scope("DeviceModel GetCoreConfiguration()");
        if (Logger::IsEnabled(LogLevels::Debug))
            scope.Debug(ParameterLine(vendorId, productId, isTestEngineOpened, isHIDOpened));
    }
    return GetCoreConfiguration(this, vendorId, productId, fwVersion, mode, isTestEngineOpened, isHIDOpened);
}

CoreConfiguration* DeviceModel::GetCoreConfiguration(const DeviceModel* devModel, std::int64_t vendorId,
                                                     std::int64_t productId,
                                                     const std::shared_ptr<Version>& fwVersion, ModeType mode,
                                                     bool isTestEngineOpened, bool isHIDOpened) {
    ModelLog::Scope scope("DeviceModel GetCoreConfiguration(devModel)");
    if (Logger::IsEnabled(LogLevels::Debug))
        scope.Debug(ParameterLine(vendorId, productId, isTestEngineOpened, isHIDOpened));
    // Absent links are warned about, but a present, empty list is not: it yields no candidates and
    // takes the null return further down.
    if (devModel == nullptr || !devModel->CoreConfigurations) {
        scope.Warn("devModel or devModel.CoreConfigurations is null");
        scope.Debug("return null");
        return nullptr;
    }
    std::vector<CoreConfiguration*> candidates;
    for (CoreConfiguration* configuration : *devModel->CoreConfigurations) {
        if (configuration != nullptr && configuration->VendorId == vendorId &&
            configuration->ProductId == productId)
            candidates.push_back(configuration);
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        scope.Debug("configurations count = " + std::to_string(candidates.size()));
    CoreConfiguration* chosen = nullptr;
    // A sole match is taken without a look at its mode, so the flags cannot reject it, nor can a
    // ModeInt outside the enumeration. Among several there is no fallback: if none passes the
    // test, the result is null.
    if (candidates.size() == 1) {
        chosen = candidates.front();
    } else if (candidates.size() > 1) {
        const ModeTest test = SelectTest(productId, fwVersion, mode, isTestEngineOpened, isHIDOpened);
        for (CoreConfiguration* candidate : candidates) {
            // A candidate whose mode lies outside the enumeration has no name and passes no test.
            auto candidateMode = ModeType::FromRawValue(candidate->ModeInt);
            if (candidateMode && test(candidateMode->ToString())) {
                chosen = candidate;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        scope.Debug("return null");
        return nullptr;
    }
    if (Logger::IsEnabled(LogLevels::Debug)) scope.Debug("return " + chosen->ToString());
    return chosen;
}

namespace {

// The ids of the device models `configuration` names, added once each.
void AddModelsNamedBy(const CoreConfiguration& configuration, std::vector<std::int64_t>& ids) {
    if (!configuration.DeviceModels) return;
    for (const DeviceModel* model : *configuration.DeviceModels)
        if (model && std::find(ids.begin(), ids.end(), model->DeviceModelId) == ids.end())
            ids.push_back(model->DeviceModelId);
}

// {2} gives "device model 2", {2, 3} gives "device models 2, 3".
std::string ModelsText(const std::vector<std::int64_t>& ids) {
    std::string text = ids.size() == 1 ? "device model " : "device models ";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? ", " : "") + std::to_string(ids[i]);
    return text;
}

}  // namespace

std::string DeviceModel::OtherModelsNamedBy(const CoreConfiguration& configuration,
                                            const Firmware* firmware) const {
    const std::string self = std::to_string(DeviceModelId);
    // For model 1, {2, 3} is a disagreement, while {1, 2} is not. An empty list is none either,
    // since it names nobody.
    const auto namesOthersOnly = [&](const std::vector<std::int64_t>& ids) {
        return !ids.empty() && std::find(ids.begin(), ids.end(), DeviceModelId) == ids.end();
    };
    std::string disagreeing;
    std::vector<std::int64_t> named;
    AddModelsNamedBy(configuration, named);
    if (namesOthersOnly(named))
        disagreeing = "core configuration " + std::to_string(configuration.CoreConfigurationId) + " names " +
                      ModelsText(named) + ", not " + self;
    if (firmware == nullptr || !firmware->CoreConfigurations) return disagreeing;
    // The list is reused, so it must be emptied first: ids left from the configuration would be
    // counted as the firmware's.
    named.clear();
    // The ids of the firmware's configurations are pooled before the check, so a single one naming
    // this model is enough to clear the firmware, whatever the others name.
    for (const CoreConfiguration* own : *firmware->CoreConfigurations)
        if (own) AddModelsNamedBy(*own, named);
    // When both disagree the parts are joined, as in "core configuration 1 names device model 2,
    // not 1; firmware 5 (1.0) names device models 2, 3, not 1". A firmware without a version
    // string shows empty parentheses.
    if (namesOthersOnly(named))
        disagreeing += (disagreeing.empty() ? "" : "; ") + std::string("firmware ") +
                       std::to_string(firmware->FirmwareId) + " (" + firmware->VersionString.value_or("") +
                       ") names " + ModelsText(named) + ", not " + self;
    return disagreeing;
}
