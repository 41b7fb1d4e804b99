// TEMPORARY, not committed: parts that wait for the device core's update steps and the dialogs.
#include "device/ZyrDevice.h"
#include "ui/main/ViewController.h"
// Each command, notification handler and setter here returns at once and changes nothing. The two
// functions with a result give fixed answers: no device, and a row index of -1.
void ViewController::UpdateCommand() {}
void ViewController::StartUpdate() {}
void ViewController::StartUpdateEF() {}
void ViewController::UpgradeStatusNotification(const platform::Notification&) {}
void ViewController::CurrentDevice_StatusUpdate(const DfuStatus&) {}
void ViewController::FinishUpgradeThread() {}
void ViewController::FinishUpgrade() {}
// Null for every call, whatever SetUpdatingDevice was given, so a caller has to test the pointer
// before using it.
std::shared_ptr<ZyrDevice> ViewController::UpdatingDevice() const { return nullptr; }
void ViewController::Reattached(const std::shared_ptr<ZyrDevice>&) {}
void ViewController::ForgetUpdate(const std::shared_ptr<ZyrDevice>&) {}
void ViewController::ConfigureButtonCommand() {}
void ViewController::ConfigureButtonMenuCommand() {}
void ViewController::OpenConfigForm() {}
void ViewController::PrepareDeviceOptionsForConfigForm(const std::shared_ptr<ZyrDevice>&) {}
void ViewController::EnableConfig() {}
// -1 lies outside any table, so it must be tested before it is used as an index.
int ViewController::RowIndex(const std::shared_ptr<HeadsetTableItem>&) const { return -1; }
void ViewController::SetUpdatingDevice(const std::shared_ptr<ZyrDevice>&) {}
