#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/usb/HidDevice.h"
#include "platform/usb/UsbHost.h"

class DevicePropertiesClass;

// The native device listener. It follows the USB host's matching notifications on its own run loop
// and a HID manager on the main run loop, keeps the devices whose vendor/product pair is supported
// (VendorProduct), and folds every event into the record of its device, keyed by USB location. The
// record's debounce window then announces one arrival or removal (DevicePropertiesClass).
//
// Instances carry no state of their own; the state is class-level and lives for the process.
class DeviceManager_objc {
  public:
    // Set while a headset is expected to leave the bus and come back (update steps, warm reset), so
    // that its return counts as an arrival; the debounce decision clears it when it consumes it.
    static bool IsForceConnect();
    static void setIsForceConnect(bool value);

    // Installs the notifications and then serves the calling thread's run loop, which the USB events
    // and their debounce timers use; returns only after StopListening, or at once when the program's
    // end has begun (platform::RequestShutdown) or an earlier scan listens.
    void detectUSB();
    // What detectUSB installs, with USB events on `usbLoop` (HID events always use the main run loop).
    // False, with nothing installed, once the program's end has begun, or while an earlier scan listens:
    // the listening stays where it is, and the devices attached that were not heard yet (the supported
    // list may have changed) are heard there. Each enumeration's arrival is heard once.
    static bool StartListening(platform::RunLoop& usbLoop);
    // Removes the notifications and the HID manager, drops the records still in their window without
    // announcing them, and ends detectUSB's run loop (also one that has not begun to run).
    static void StopListening();

    // Posted, with no object, on the thread that heard it: a supported device arrived or left (its record
    // settles it), or the devices attached when the listening began have all been heard.
    static constexpr const char* kHeardNotification = "DeviceHeardNotification";
    // Whether the listening has begun and heard the devices attached then: until it has, a headset may
    // be plugged in that it has not heard of.
    static bool HasLookedAtTheBus();

    // The records whose debounce window is open, in the order they were made.
    static std::vector<std::shared_ptr<DevicePropertiesClass>> DeviceProperties();
    // What the listener heard that its observers may not know yet: the records whose window is open, then
    // those whose window has closed and whose announcement is still being posted.
    static std::vector<std::shared_ptr<DevicePropertiesClass>> NotYetAnnounced();
    // Serialises every record update and every change of the record list.
    static std::recursive_mutex& ListenerLock();
    // Takes a record out of the list as its window closes; it counts as not yet announced until
    // AnnouncementPosted. The caller holds the listener lock.
    static void RemoveDeviceProperties(const DevicePropertiesClass& record);
    // The record's announcement has been posted: its observers have it.
    static void AnnouncementPosted(const DevicePropertiesClass& record);

    static void hid_device_added(const std::shared_ptr<platform::usb::HidDevice>& device);
    static void usb_device_added(const platform::usb::UsbDeviceInfo& device);
    static void usb_device_removed(const platform::usb::UsbDeviceInfo& device);
    static void AddOrUpdateDevice(std::optional<std::int64_t> vendorId, std::optional<std::int64_t> productId,
                                  std::optional<std::string> name, std::optional<std::string> devicePath,
                                  std::uint32_t type, std::shared_ptr<platform::usb::HidDevice> hidDevice,
                                  std::int32_t locationId, std::uint32_t connectType,
                                  std::optional<std::string> serialNumber = std::nullopt);
    static std::shared_ptr<DevicePropertiesClass> FindDevicePropertiesByLocationId(std::int32_t locationId);
    // How many arrivals (USB or HID) the listener has heard in this process: each is numbered in the order
    // heard, and its record keeps the number of its latest (DevicePropertiesClass::ArrivalNumber). An
    // arrival numbered up to a count read earlier was heard before that read.
    static std::uint64_t ArrivalsHeard();

    // The running system's version: "VERSION_ID" of os-release when it has a major and a minor
    // component, otherwise the kernel release; 0 when neither can be read.
    static int getMajorVersion();
    static int getMinorVersion();
    static std::pair<int, int> ParseSystemVersion(const std::optional<std::string>& productVersion,
                                                  const std::optional<std::string>& kernelRelease);
    // Where the version is read from; tests point these at files of their own.
    static void SetSystemVersionFilesForTesting(std::string osRelease, std::string kernelRelease);

    // The default web browser, as the desktop's settings name it: the first installed handler of
    // "x-scheme-handler/http" in the XDG mimeapps.list files (user's, then the system's), and the keys
    // of its desktop entry's [Desktop Entry] group. None when no handler or entry is found. Files are
    // only read.
    static std::optional<std::map<std::string, std::string>> GetDefaultBrowserPInfoDict();
    // The entry's "Name"; "" when unknown.
    static std::string GetDefaultBrowserName();
    // The newest release in the browser's AppStream metadata (desktop entries carry no version);
    // "" when unknown.
    static std::string GetDefaultBrowserVersion();
    // The configuration and data folders searched, most important first (tests: folders of their
    // own); empty lists restore the XDG places.
    static void SetDesktopFoldersForTesting(std::vector<std::string> configFolders,
                                            std::vector<std::string> dataFolders);
};
