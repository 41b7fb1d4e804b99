#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/usb/HidDevice.h"

// The HID access layer of the external-flash update: one process-wide HID manager, device lists,
// connections opened by registry path with a reader thread that queues input reports, reads with a
// time-out, reports sent with report id 2 and a pause after each, and on top of these the update's
// own operations (open the HID interface of a USB device, wait for acknowledgements, send a command
// and wait for its acknowledgement, reopening the device when it resets).

// Times of the layer, all taken on the platform clock.
struct HidAccessSettings {
    platform::Duration reportPause = std::chrono::milliseconds(1000);  // after every report sent
    platform::Duration acknowledgeTimeout = std::chrono::milliseconds(2000);
    platform::Duration resetPause = std::chrono::milliseconds(500);  // before reopening a reset device
    // A reset device is looked for again this often until it is back, for at most resetReturn after
    // its acknowledgement, or its departure when that came unannounced (as long as a firmware step
    // waits for the headset's DFU mode).
    platform::Duration resetPoll = std::chrono::milliseconds(250);
    platform::Duration resetReturn = std::chrono::seconds(16);
    platform::Duration setReportTimeout = std::chrono::milliseconds(5000);
};
void SetHidAccessSettings(const HidAccessSettings& settings);
HidAccessSettings GetHidAccessSettings();

// The report id of every report the layer sends.
inline constexpr std::uint8_t kHidAccessReportId = 2;
// At most this many input reports wait in a connection's queue; the oldest goes first.
inline constexpr std::size_t kHidReportQueueLimit = 32;

// One HID device of a list.
struct HidDeviceEntry {
    std::string path;  // the registry path of the interface; empty when it cannot be taken
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::wstring serialNumber;  // texts: at most 255 characters
    std::uint16_t releaseNumber = 0;
    std::wstring manufacturer;
    std::wstring product;
    std::uint16_t primaryUsagePage = 0;
    std::uint16_t primaryUsage = 0;
    int interfaceNumber = -1;
};

// An open HID device, seized, with its own reader thread whose run loop takes the device's callbacks
// and queues its input reports. Closing (or destroying) it stops the reader and releases the device.
// After the device goes away, what is queued can still be read; then reads and sends fail.
class HidConnection {
  public:
    // Opens `device` seized; none when that fails.
    static std::unique_ptr<HidConnection> Open(std::shared_ptr<platform::usb::HidDevice> device);
    ~HidConnection();
    HidConnection(const HidConnection&) = delete;
    HidConnection& operator=(const HidConnection&) = delete;

    // Bytes copied, 0 on time-out, -1 on failure; `timeoutMs` -1 waits until a report comes.
    int ReadReport(std::span<std::uint8_t> buffer, int timeoutMs);
    // The length, or -1; pauses after the report whether it went out or not (not when disconnected).
    int SetReport(platform::usb::HidReportType type, std::span<const std::uint8_t> bytes);
    void Close();

    bool IsOpen() const;
    bool IsDisconnected() const;
    bool IsBlocking() const;
    void SetBlocking(bool blocking);
    std::size_t QueuedReports() const;
    // How many input reports the reader has taken in since the connection opened.
    std::size_t ReceivedReports() const;
    std::shared_ptr<platform::usb::HidDevice> Device() const;
    // Goes on with `other`'s device and reader; what this connection had is closed first.
    void TakeOver(std::unique_ptr<HidConnection> other);

  private:
    struct Channel;
    HidConnection() = default;
    std::unique_ptr<Channel> channel_;
};

int HidAccessInit();
int HidAccessExit();
// Vendor or product 0 means any.
std::vector<HidDeviceEntry> HidListDevices(std::uint16_t vendorId, std::uint16_t productId);
std::unique_ptr<HidConnection> HidOpenByPath(const std::string& path);
int HidReadReport(HidConnection& connection, std::span<std::uint8_t> buffer, int timeoutMs);
int HidSetReport(HidConnection& connection, platform::usb::HidReportType type,
                 std::span<const std::uint8_t> bytes);
void HidCloseConnection(std::unique_ptr<HidConnection>& connection);

int HidReadNext(HidConnection& connection, std::span<std::uint8_t> buffer);
int HidSetNonBlocking(HidConnection& connection, int nonBlocking);
int HidWriteReport(HidConnection& connection, std::span<const std::uint8_t> bytes);
int HidSendFeatureReport(HidConnection& connection, std::span<const std::uint8_t> bytes);
// Reads the feature report whose id is the buffer's first byte into the buffer.
int HidGetFeatureReport(HidConnection& connection, std::span<std::uint8_t> buffer);
int HidGetManufacturerText(HidConnection& connection, std::span<wchar_t> buffer);
int HidGetProductText(HidConnection& connection, std::span<wchar_t> buffer);
int HidGetSerialNumberText(HidConnection& connection, std::span<wchar_t> buffer);
int HidGetIndexedText(HidConnection& connection, int index, std::span<wchar_t> buffer);
std::optional<std::wstring> HidLastError(HidConnection& connection);
// The first device of the headset's run-time ids (0x0A12:0x0001) on the vendor usage page 0xFF00.
std::unique_ptr<HidConnection> HidOpenFixedDevice();

// The update's operations.
// True when `path` names the HID interface `interfaceNumber` of the USB device at `entryPath` (or a
// device below it): path segments compare whole, so "…@1" never takes "…@10".
bool IsHidInterfaceOf(const std::string& path, const std::string& entryPath,
                      std::uint8_t interfaceNumber = 1);
// Opens interface 1 of the USB device at `entryPath`; none when it is not there.
std::unique_ptr<HidConnection> HidOpenDeviceInterface(std::uint16_t vendorId, std::uint16_t productId,
                                                      const std::string& entryPath);
bool HidSendReport(HidConnection& connection, std::span<const std::uint8_t> bytes);
// Reads acknowledgements {id, reset, status} until one is not busy: true for status 0.
bool HidWaitAcknowledge(HidConnection& connection);
// Sends the first 8 bytes of `command` and waits for their acknowledgement. When the device answers
// that it resets, or leaves the bus before its acknowledgement was read (the reset drops it), its new
// enumeration is waited for (at most the settings' resetReturn) and the connection reopened on it (the
// old one is closed); the answer is whether that worked.
bool HidSendCommandWaitAcknowledge(HidConnection& connection, std::span<const std::uint8_t> command,
                                   const std::string& entryPath, std::uint16_t vendorId,
                                   std::uint16_t productId);
std::optional<std::string> HidFindExternalFlashPath(std::uint16_t vendorId, std::uint16_t productId,
                                                    const std::string& entryPath);

// A text image of "@<address hex> <word hex>" lines, read as bytes: each word high byte first.
struct ImageWordFile {
    explicit ImageWordFile(std::istream& stream) : stream(stream) {}
    std::istream& stream;
    std::optional<std::uint8_t> pending;  // the low byte of the last word read, not yet produced
};
std::size_t ReadImageWordBytes(ImageWordFile& file, std::span<std::uint8_t> buffer);
