#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/DFUHelpDocumentChinese.h"
#include "model/RecordFields.h"

class CoreConfiguration;
class Firmware;

// One headset model of the catalogue: names, icon, DFU help documents, the HID command that reads its
// firmware version, and the core configurations under which it can appear.
class DeviceModel final : public platform::record::Record<DeviceModel> {
  public:
    std::int64_t DeviceModelId = 0;
    std::optional<std::string> Name;
    std::optional<std::string> ReleasedName;
    bool IsEnabled = false;
    ByteData DFUHelpDocument;
    ByteData DFUHelpDocumentLocalization;
    std::optional<std::string> DFUHelpDocumentName;
    Links<DFUHelpDocumentChinese> DFUHelpDocumentChineseData;
    ByteData IconBytes;
    std::optional<std::string> IconFileName;
    std::optional<std::string> FriendlyNamesString;
    std::optional<std::string> FriendlyNamesNotContainsString;
    ByteData ReadFirmwareVersionKey;
    std::optional<std::vector<std::int64_t>> CoreConfigurationsIds;
    Links<CoreConfiguration> CoreConfigurations;

    static const platform::record::FieldTable<DeviceModel>& Fields();

    SharedBytes DFUHelpDocumentBytes() const { return DFUHelpDocument.Get(); }
    SharedBytes DFUHelpDocumentLocalizationBytes() const { return DFUHelpDocumentLocalization.Get(); }
    // The icon file's bytes, absent without an icon; the window decodes the image and makes its white
    // pixels transparent.
    SharedBytes IconByteArray() const { return IconBytes.Get(); }
    std::optional<std::vector<std::string>> FriendlyNames() const {
        return GlobalDefinitions::JsonToStringArray(FriendlyNamesString);
    }
    void SetFriendlyNames(const std::optional<std::vector<std::string>>& names) {
        FriendlyNamesString = RecordViews::StringListText(names);
    }
    std::optional<std::vector<std::string>> FriendlyNamesNotContains() const {
        return GlobalDefinitions::JsonToStringArray(FriendlyNamesNotContainsString);
    }
    void SetFriendlyNamesNotContains(const std::optional<std::vector<std::string>>& names) {
        FriendlyNamesNotContainsString = RecordViews::StringListText(names);
    }
    SharedBytes ReadFirmwareVersionKeyBytes() const { return ReadFirmwareVersionKey.Get(); }

    // The one core configuration that describes an attached headset: the only full vendor/product match,
    // or among several the first whose mode the flags select. `mode` is the headset's mode before its
    // last re-enumeration; `isTestEngineOpened` means it is reached through the driver's PS-key client,
    // `isHIDOpened` that it is attached as a HID device.
    CoreConfiguration* GetCoreConfiguration(std::int64_t vendorId, std::int64_t productId,
                                            const std::shared_ptr<Version>& fwVersion, ModeType mode,
                                            bool isTestEngineOpened, bool isHIDOpened) const;
    static CoreConfiguration* GetCoreConfiguration(const DeviceModel* devModel, std::int64_t vendorId,
                                                   std::int64_t productId,
                                                   const std::shared_ptr<Version>& fwVersion, ModeType mode,
                                                   bool isTestEngineOpened, bool isHIDOpened);

    // The records on the way from this model to a firmware that name other models and not this one:
    // `configuration` by its device models, `firmware` (when given) by its configurations' device models.
    // Told as "core configuration 1 names device model 2, not 1"; empty when each names this model, or
    // no model. A headset of this model is given nothing the records disagree on.
    std::string OtherModelsNamedBy(const CoreConfiguration& configuration, const Firmware* firmware) const;
};
