/*
 * Gives the enumerations their texts. Each ToString uses the value as an index into a table of
 * names, so a table must keep the order and length of its enum in the header. ConfigurationType
 * also goes the other way, by comparing a text with that of each of its values.
 */
#include "foundation/Enumerations.h"

#include <array>
#include <string_view>

#include "platform/NoDestructor.h"

namespace {

// N comes from the table itself, so the bound follows its size. The test for negatives comes
// before the cast, which would turn them into huge indices. A position outside the table gives the
// empty text.
template <std::size_t N>
std::string NameAt(const std::array<std::string_view, N>& names, std::int64_t position) {
    if (position < 0 || static_cast<std::size_t>(position) >= N) return {};
    return std::string(names[static_cast<std::size_t>(position)]);
}

// The size is written out by hand: one name too many does not compile, but one too few leaves an
// empty text at the end without any error. Inserting a state in the middle of only one of the two
// lists shifts the texts of all the states after it.
constexpr std::array<std::string_view, 27> kGlobalStateNames{
    "Idle",
    "CheckCurrentVersion",
    "SetA2DPOn",
    "SetA2DPOff",
    "SetMultipointOn",
    "SetMultipointOff",
    "ClearPairingTable",
    "Restore",
    "DeviceConfiguration",
    "DeviceConfigurationReset",
    "Reconfiguring",
    "Downloading",
    "DownloadingVerifying",
    "Verifying",
    "ResetUpdate",
    "UpgradeCompleted",
    "LoadConfiguration",
    "LoadConfigurationFailReset",
    "DFUToHIDReboot",
    "ApplyChanges",
    "HIDToDFUDeviceConfigurationReset",
    "ReconfiguringExternalFlash",
    "ReadyReconfiguringExternalFlash",
    "DownloadingExternalFlash",
    "VerifyingExternalFlash",
    "ResetUpdateExternalFlash",
    "ResetReconfiguringExternalFlash",
};
constexpr std::array<std::string_view, 4> kRaiseEventNames{"None", "Connect", "Disconnect",
                                                           "ForceDisconnect"};
// Reboot sits at position 2, so Disconnect is 3 here but 2 in RaiseEvent. Numbers cannot be
// carried over from one to the other.
constexpr std::array<std::string_view, 5> kReturnCodeNames{"None", "Connect", "Reboot", "Disconnect",
                                                           "ForceDisconnect"};
// The online macOS edition is known to the service by its short name.
constexpr std::array<std::string_view, 5> kProductVersionTypesNames{
    "Unknown",         "Zyr_Updater_Windows_Online", "Zyr_Updater_Windows_Offline",
    "Zyr_Updater_Mac", "Zyr_Updater_Mac_Offline",
};
constexpr std::array<std::string_view, 3> kDisplayNames{"Unknown", "DisplayToolTip", "DisplayMessageBox"};
constexpr std::array<std::string_view, 4> kOSTypesNames{"Unknown", "Windows", "OSX", "Linux"};
constexpr std::array<std::string_view, 7> kConfigurationMethodNames{
    "Unknown",          "SingleWord", "EntirePSKey", "TextField", "DependsOnTextField",
    "CustomHIDCommand", "SingleBit",
};
// FromString searches these texts, so they have to differ from each other; of two equal ones only
// the first would be found.
constexpr std::array<std::string_view, 7> kConfigurationTypeNames{
    "Unknown", "MultipointOn",       "MultipointOff",      "A2DPOn",
    "A2DPOff", "ClearPairingMemory", "SwitchToClassicDFU",
};
constexpr std::array<std::string_view, 4> kAvailableUpdateTypeNames{
    "Unknown", "ApplicationUpdate", "ApplicationUpdateCritical", "DriverUpdate"};
// Some names contain others, which matters when they are compared by substring: "DFU_8670" is also
// found in the texts at positions 5, 6 and 8, and "HID_8670" in those at 4 and 7.
constexpr std::array<std::string_view, 9> kModeTypeNames{
    "Unknown",
    "USB_8670",
    "DFU_8670",
    "HID_8670",
    "HID_8670_Prompt",
    "USB_DFU_8670",
    "USB_DFU_8670_Prompt",
    "HID_8670_Custom_Commands",
    "USB_DFU_8670_Custom_Commands",
};
// Success is position 4 and Device_Unknown is 0, so a zero here does not mean that all went well.
constexpr std::array<std::string_view, 8> kDFUResultNames{
    "Device_Unknown", "NewFWBad",          "NewFWNotFound",     "Error",
    "Success",        "BackupStartFailed", "UpdateStartFailed", "ManifestStartFailed",
};
constexpr std::array<std::string_view, 3> kUserYesNoChoiceNames{"Yes", "No", "Undefined"};

}  // namespace

std::string GlobalState::ToString() const { return NameAt(kGlobalStateNames, value_); }
std::string RaiseEvent::ToString() const { return NameAt(kRaiseEventNames, value_); }
std::string ReturnCode::ToString() const { return NameAt(kReturnCodeNames, value_); }
std::string ProductVersionTypes::ToString() const { return NameAt(kProductVersionTypesNames, value_); }
std::string DisplayUpdatesNotificationsOptions::ToString() const { return NameAt(kDisplayNames, value_); }
std::string OSTypes::ToString() const { return NameAt(kOSTypesNames, value_); }
std::string ConfigurationMethod::ToString() const { return NameAt(kConfigurationMethodNames, value_); }
std::string ConfigurationType::ToString() const { return NameAt(kConfigurationTypeNames, value_); }
std::string AvailableUpdateType::ToString() const { return NameAt(kAvailableUpdateTypeNames, value_); }
std::string ModeType::ToString() const { return NameAt(kModeTypeNames, value_); }
std::string DFUResult::ToString() const { return NameAt(kDFUResultNames, value_); }
std::string UserYesNoChoice::ToString() const { return NameAt(kUserYesNoChoiceNames, value_); }

const std::vector<ConfigurationType>& ConfigurationType::AllValues() {
    // A function-local static is initialised on the first call, once even when several threads
    // arrive together.
    static const platform::NoDestructor<std::vector<ConfigurationType>> all([] {
        std::vector<ConfigurationType> values;
        // FromRawValue accepts exactly 0 to kCount - 1, so the dereference in this loop always has
        // a value.
        for (std::int64_t raw = 0; raw < kCount; ++raw)
            values.push_back(*FromRawValue(raw));
        return values;
    }());
    return *all;
}

// Case counts: "A2DPOn" gives the value at position 3, "a2dpon" gives none. "Unknown" is a match
// like the others and gives the Unknown value, not none.
std::optional<ConfigurationType> ConfigurationType::FromString(const std::string& text) {
    for (const auto& value : AllValues()) {
        if (value.ToString() == text) return value;
    }
    return std::nullopt;
}
