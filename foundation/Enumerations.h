/*
 * Wraps plain 64-bit enums in small value classes whose members come from macros.
 * CORVANE_ENUMERATION supplies storage, implicit conversion to and from the enum, and the hash;
 * CORVANE_RAW_VALUE adds a range-checked way in from an integer; CORVANE_TEXT declares the texts.
 * The position of an enumerator is what ties these together: it is the raw value, the hash and the
 * index into the table of names, so reordering an enum changes all three. The std::hash
 * specialisation at the end lets the classes be keys of unordered containers.
 */
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The shared enumerations. Each is a small class around a plain enum, so that its values read as
// `ModeType::USB_8670` and it carries its own text and conversions. The texts are part of the
// interface: they are logged, sent to the service, compared by substring and used as keys.

#define CORVANE_ENUMERATION(Type)                                                        \
  public:                                                                                \
    constexpr Type(Value value) : value_(value) {}                                       \
    constexpr operator Value() const { return value_; }                                  \
    constexpr std::size_t hashValue() const { return static_cast<std::size_t>(value_); } \
                                                                                         \
  private:                                                                               \
    Value value_;                                                                        \
                                                                                         \
  public:

// For the eleven enumerations that have an integer raw value (its position).
#define CORVANE_RAW_VALUE(Type, Count)                                    \
    static constexpr std::int64_t kCount = Count;                         \
    constexpr std::int64_t rawValue() const { return value_; }            \
    static constexpr std::optional<Type> FromRawValue(std::int64_t raw) { \
        if (raw < 0 || raw >= kCount) return std::nullopt;                \
        return Type(static_cast<Value>(raw));                             \
    }

// Only declares ToString: a class that uses this needs its own definition next to a table of
// names, or calls to it fail to link.
#define CORVANE_TEXT              \
    std::string ToString() const; \
    std::string description() const { return ToString(); }

// clang-format off
class GlobalState {
public:
    // A new state also needs kCount raised and a name at the same position in the table behind
    // ToString.
    enum Value : std::int64_t {
        Idle, CheckCurrentVersion, SetA2DPOn, SetA2DPOff, SetMultipointOn, SetMultipointOff,
        ClearPairingTable, Restore, DeviceConfiguration, DeviceConfigurationReset, Reconfiguring,
        Downloading, DownloadingVerifying, Verifying, ResetUpdate, UpgradeCompleted, LoadConfiguration,
        LoadConfigurationFailReset, DFUToHIDReboot, ApplyChanges, HIDToDFUDeviceConfigurationReset,
        ReconfiguringExternalFlash, ReadyReconfiguringExternalFlash, DownloadingExternalFlash,
        VerifyingExternalFlash, ResetUpdateExternalFlash, ResetReconfiguringExternalFlash,
    };
    // Written out because this class does not use CORVANE_RAW_VALUE, which would define kCount
    // itself. For the same reason there is no FromRawValue here.
    static constexpr std::int64_t kCount = 27;
    // Has to follow the enum, since the constructor it declares takes a Value. It ends in a public
    // section, so what comes after it is public too. As that constructor is the only one besides
    // copy and move, an object cannot be made without a value.
    CORVANE_ENUMERATION(GlobalState)
    CORVANE_TEXT
};

class RaiseEvent {
public:
    // The first enumerator is 0 and the rest count up by one, which the lookup of names relies on;
    // explicit values with gaps would break it.
    enum Value : std::int64_t { None, Connect, Disconnect, ForceDisconnect };
    static constexpr std::int64_t kCount = 4;
    CORVANE_ENUMERATION(RaiseEvent)
    CORVANE_TEXT
};

class ReturnCode {
public:
    enum Value : std::int64_t { None, Connect, Reboot, Disconnect, ForceDisconnect };
    static constexpr std::int64_t kCount = 5;
    CORVANE_ENUMERATION(ReturnCode)
    CORVANE_TEXT
};

class LogLevels {
public:
    // Runs from Fatal at 0 to Trace at 5, so a larger number means more detail. It has no
    // ToString.
    enum Value : std::int64_t { Fatal, Error, Warn, Info, Debug, Trace };
    CORVANE_ENUMERATION(LogLevels)
    CORVANE_RAW_VALUE(LogLevels, 6)
};

class ProductVersionTypes {
public:
    enum Value : std::int64_t {
        // Zyr_Updater_Mac_Online has a text that differs from its name, "Zyr_Updater_Mac". That
        // text is also the beginning of the one for Zyr_Updater_Mac_Offline, so a substring test
        // for it matches both.
        Unknown, Zyr_Updater_Windows_Online, Zyr_Updater_Windows_Offline, Zyr_Updater_Mac_Online,
        Zyr_Updater_Mac_Offline,
    };
    CORVANE_ENUMERATION(ProductVersionTypes)
    CORVANE_RAW_VALUE(ProductVersionTypes, 5)
    CORVANE_TEXT
};

class DisplayUpdatesNotificationsOptions {
public:
    enum Value : std::int64_t { Unknown, DisplayToolTip, DisplayMessageBox };
    CORVANE_ENUMERATION(DisplayUpdatesNotificationsOptions)
    CORVANE_RAW_VALUE(DisplayUpdatesNotificationsOptions, 3)
    CORVANE_TEXT
};

class OSTypes {
public:
    enum Value : std::int64_t { Unknown, Windows, OSX, Linux };
    CORVANE_ENUMERATION(OSTypes)
    CORVANE_RAW_VALUE(OSTypes, 4)
    CORVANE_TEXT
};

class ApplySettingsOptions {
public:
    // Has raw values but no text, so it can be stored as a number but has no ToString to log it
    // with.
    enum Value : std::int64_t { Unknown, ApplySettingsImmediately, ApplySettingsLaterUser };
    CORVANE_ENUMERATION(ApplySettingsOptions)
    CORVANE_RAW_VALUE(ApplySettingsOptions, 3)
};

class ConfigurationMethod {
public:
    enum Value : std::int64_t {
        Unknown, SingleWord, EntirePSKey, TextField, DependsOnTextField, CustomHIDCommand, SingleBit,
    };
    CORVANE_ENUMERATION(ConfigurationMethod)
    CORVANE_RAW_VALUE(ConfigurationMethod, 7)
    CORVANE_TEXT
};

class ConfigurationType {
public:
    enum Value : std::int64_t {
        // AllValues walks the positions from 0 to kCount - 1, so the count given to
        // CORVANE_RAW_VALUE has to grow with this list, or a new value is missing from AllValues
        // and FromString.
        Unknown, MultipointOn, MultipointOff, A2DPOn, A2DPOff, ClearPairingMemory, SwitchToClassicDFU,
    };
    CORVANE_ENUMERATION(ConfigurationType)
    CORVANE_RAW_VALUE(ConfigurationType, 7)
    CORVANE_TEXT
    // Every value in order, made once and shared.
    static const std::vector<ConfigurationType>& AllValues();
    // The value whose text equals `text` exactly.
    static std::optional<ConfigurationType> FromString(const std::string& text);
};

class AvailableUpdateType {
public:
    enum Value : std::int64_t { Unknown, ApplicationUpdate, ApplicationUpdateCritical, DriverUpdate };
    CORVANE_ENUMERATION(AvailableUpdateType)
    CORVANE_RAW_VALUE(AvailableUpdateType, 4)
    CORVANE_TEXT
};

class ModeType {
public:
    // FromRawValue(8) gives USB_DFU_8670_Custom_Commands, the last one; 9 and -1 give none.
    enum Value : std::int64_t {
        Unknown, USB_8670, DFU_8670, HID_8670, HID_8670_Prompt, USB_DFU_8670, USB_DFU_8670_Prompt,
        HID_8670_Custom_Commands, USB_DFU_8670_Custom_Commands,
    };
    CORVANE_ENUMERATION(ModeType)
    CORVANE_RAW_VALUE(ModeType, 9)
    CORVANE_TEXT
};

class DFUResult {
public:
    enum Value : std::int64_t {
        Device_Unknown, NewFWBad, NewFWNotFound, Error, Success, BackupStartFailed, UpdateStartFailed,
        ManifestStartFailed,
    };
    CORVANE_ENUMERATION(DFUResult)
    CORVANE_RAW_VALUE(DFUResult, 8)
    CORVANE_TEXT
};

class UserYesNoChoice {
public:
    // Yes is 0 and No is 1. Since the class converts implicitly to its enum, using it directly as
    // a condition would read Yes as false; compare with the enumerators instead.
    enum Value : std::int64_t { Yes, No, Undefined };
    CORVANE_ENUMERATION(UserYesNoChoice)
    CORVANE_RAW_VALUE(UserYesNoChoice, 3)
    CORVANE_TEXT
};
// clang-format on

template <typename T>
concept SharedEnumeration = requires(T value) {
    { value.hashValue() } -> std::same_as<std::size_t>;
    // Requiring a nested Value as well as a hashValue that returns exactly std::size_t keeps the
    // hash below from applying to unrelated types.
    typename T::Value;
};

// One specialisation serves every class that meets the concept, so a new enumeration needs no hash
// of its own.
template <SharedEnumeration T>
struct std::hash<T> {
    // The hash is the position itself, so equal values hash alike and different values of one
    // enumeration do not collide.
    std::size_t operator()(const T& value) const noexcept { return value.hashValue(); }
};
