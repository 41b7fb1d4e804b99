// The properties of SimpleDevice: each read and written under the device's lock.
#include "device/SimpleDevice.h"

#include "model/Adk.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/DeviceOption.h"
#include "model/DeviceSettings.h"
#include "model/Firmware.h"
#include "model/TalvoButton.h"
#include "native/DevicePropertiesClass.h"

// Gives the rest of the class, and other threads, a consistent copy of one field at a time. Each
// getter returns by value, so a caller holding a shared pointer keeps that object alive after the
// field has been given another. The lock ends with the call: two calls in a row may see different
// states, and a value that must stay the same through an operation is read once and kept in a
// local. Methods that lock mutex_ themselves, such as TakeUpdateImages() and AsSeen(), call these
// accessors before they do so.
std::string SimpleDevice::Name() const {
    std::lock_guard guard(mutex_);
    return name_;
}

void SimpleDevice::SetName(std::string value) {
    std::lock_guard guard(mutex_);
    name_ = std::move(value);
}

std::string SimpleDevice::FriendlyName() const {
    std::lock_guard guard(mutex_);
    return friendlyName_;
}

void SimpleDevice::SetFriendlyName(std::string value) {
    std::lock_guard guard(mutex_);
    friendlyName_ = std::move(value);
}

std::shared_ptr<Version> SimpleDevice::FWVersion() const {
    std::lock_guard guard(mutex_);
    return fwVersion_;
}

// The previous object is let go inside the assignment, so if this was its last owner its
// destructor runs with the lock held.
void SimpleDevice::SetFWVersion(std::shared_ptr<Version> value) {
    std::lock_guard guard(mutex_);
    fwVersion_ = std::move(value);
}

std::shared_ptr<Adk> SimpleDevice::CurrentADK() const {
    std::lock_guard guard(mutex_);
    return currentADK_;
}

void SimpleDevice::SetCurrentADK(std::shared_ptr<Adk> value) {
    std::lock_guard guard(mutex_);
    currentADK_ = std::move(value);
}

std::shared_ptr<DeviceSettings> SimpleDevice::CurrentDeviceSettings() const {
    std::lock_guard guard(mutex_);
    return currentDeviceSettings_;
}

void SimpleDevice::SetCurrentDeviceSettings(std::shared_ptr<DeviceSettings> value) {
    std::lock_guard guard(mutex_);
    currentDeviceSettings_ = std::move(value);
}

std::shared_ptr<Firmware> SimpleDevice::CurrentFirmware() const {
    std::lock_guard guard(mutex_);
    return currentFirmware_;
}

// Nothing is checked here: TakeUpdateImages() asks WhyNotItsFirmware() before it uses the value.
// Images already held by a running update stay as they are.
void SimpleDevice::SetCurrentFirmware(std::shared_ptr<Firmware> value) {
    std::lock_guard guard(mutex_);
    currentFirmware_ = std::move(value);
}

// May be null, and may be replaced between two calls. Callers that need the vendor and product ids
// together take the record once and ask it for both.
std::shared_ptr<DevicePropertiesClass> SimpleDevice::DeviceProperties() const {
    std::lock_guard guard(mutex_);
    return deviceProperties_;
}

void SimpleDevice::SetDeviceProperties(std::shared_ptr<DevicePropertiesClass> value) {
    std::lock_guard guard(mutex_);
    deviceProperties_ = std::move(value);
}

UserYesNoChoice SimpleDevice::MultipointOption() const {
    std::lock_guard guard(mutex_);
    return multipointOption_;
}

void SimpleDevice::SetMultipointOption(UserYesNoChoice value) {
    std::lock_guard guard(mutex_);
    multipointOption_ = std::move(value);
}

UserYesNoChoice SimpleDevice::A2DPOption() const {
    std::lock_guard guard(mutex_);
    return a2dpOption_;
}

void SimpleDevice::SetA2DPOption(UserYesNoChoice value) {
    std::lock_guard guard(mutex_);
    a2dpOption_ = std::move(value);
}

std::shared_ptr<DeviceModel> SimpleDevice::CurrentDeviceModel() const {
    std::lock_guard guard(mutex_);
    return currentDeviceModel_;
}

void SimpleDevice::SetCurrentDeviceModel(std::shared_ptr<DeviceModel> value) {
    std::lock_guard guard(mutex_);
    currentDeviceModel_ = std::move(value);
}

std::shared_ptr<CoreConfiguration> SimpleDevice::CurrentCoreConfiguration() const {
    std::lock_guard guard(mutex_);
    return currentCoreConfiguration_;
}

// Model and configuration are set by separate calls, so a reader in between can meet the new model
// with the old configuration.
void SimpleDevice::SetCurrentCoreConfiguration(std::shared_ptr<CoreConfiguration> value) {
    std::lock_guard guard(mutex_);
    currentCoreConfiguration_ = std::move(value);
}

std::shared_ptr<TalvoButton> SimpleDevice::CurrentTalvoButton() const {
    std::lock_guard guard(mutex_);
    return currentTalvoButton_;
}

void SimpleDevice::SetCurrentTalvoButton(std::shared_ptr<TalvoButton> value) {
    std::lock_guard guard(mutex_);
    currentTalvoButton_ = std::move(value);
}

SimpleDevice::DeviceOptionList SimpleDevice::DeviceOptions() const {
    std::lock_guard guard(mutex_);
    return deviceOptions_;
}

void SimpleDevice::SetDeviceOptions(SimpleDevice::DeviceOptionList value) {
    std::lock_guard guard(mutex_);
    deviceOptions_ = std::move(value);
}

// WaitWhileDisconnected() polls this. The lock is free between its calls, so the thread that
// reports the headset's return can set the flag.
bool SimpleDevice::IsDisconnectLastReceived() const {
    std::lock_guard guard(mutex_);
    return isDisconnectLastReceived_;
}

void SimpleDevice::SetIsDisconnectLastReceived(bool value) {
    std::lock_guard guard(mutex_);
    isDisconnectLastReceived_ = std::move(value);
}

GlobalState SimpleDevice::CurrentState() const {
    std::lock_guard guard(mutex_);
    return currentState_;
}

void SimpleDevice::SetCurrentState(GlobalState value) {
    std::lock_guard guard(mutex_);
    currentState_ = std::move(value);
}

ModeType SimpleDevice::Mode() const {
    std::lock_guard guard(mutex_);
    return mode_;
}

// This does not move the old mode into previousMode_; whoever needs it there sets it, as
// AdoptUpdateFrom() does from the earlier device object.
void SimpleDevice::SetMode(ModeType value) {
    std::lock_guard guard(mutex_);
    mode_ = std::move(value);
}

ModeType SimpleDevice::PreviousMode() const {
    std::lock_guard guard(mutex_);
    return previousMode_;
}

void SimpleDevice::SetPreviousMode(ModeType value) {
    std::lock_guard guard(mutex_);
    previousMode_ = std::move(value);
}

std::string SimpleDevice::DeviceIdString() const {
    std::lock_guard guard(mutex_);
    return deviceIdString_;
}

// AdoptUpdateFrom() takes an empty string to mean that there is no id yet, and fills it only then.
void SimpleDevice::SetDeviceIdString(std::string value) {
    std::lock_guard guard(mutex_);
    deviceIdString_ = std::move(value);
}

std::string SimpleDevice::hidPath() const {
    std::lock_guard guard(mutex_);
    return hidPath_;
}

void SimpleDevice::SethidPath(std::string value) {
    std::lock_guard guard(mutex_);
    hidPath_ = std::move(value);
}
