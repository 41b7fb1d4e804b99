#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/kernel/IOReturn.h"
#include "platform/kernel/Properties.h"

// HID interfaces and the devices a client opens on them, in the shape of the platform's HID API:
// properties, open with or without seizing, set and get report, input-report and removal callbacks
// delivered on a run loop.
//
// Reports travel with their report id first, in both directions, as on the wire and as hidraw shows
// them: SetReport(Output, 2, {1, 1, 3}) puts {2, 1, 1, 3} on the bus, and an input report of id 2
// reaches its callback as {2, ...}. Report id 0 means the device numbers no reports: nothing is added.
namespace platform::usb {

using platform::kernel::IOReturn;

enum class HidReportType : std::uint8_t { Input = 0, Output = 1, Feature = 2 };

// The HID class request's report type (wValue high byte): 1 input, 2 output, 3 feature.
std::uint8_t HidClassReportType(HidReportType type);

// Property keys of a HID interface, as the platform names them.
inline constexpr std::string_view kHidVendorIdKey = "VendorID";
inline constexpr std::string_view kHidProductIdKey = "ProductID";
inline constexpr std::string_view kHidLocationIdKey = "LocationID";
inline constexpr std::string_view kHidPrimaryUsagePageKey = "PrimaryUsagePage";
inline constexpr std::string_view kHidPrimaryUsageKey = "PrimaryUsage";
inline constexpr std::string_view kHidVersionNumberKey = "VersionNumber";
inline constexpr std::string_view kHidMaxInputReportSizeKey = "MaxInputReportSize";
inline constexpr std::string_view kHidSerialNumberKey = "SerialNumber";
inline constexpr std::string_view kHidManufacturerKey = "Manufacturer";
inline constexpr std::string_view kHidProductKey = "Product";

// No HID call waits longer than this unless its caller asks for a shorter wait.
inline constexpr Duration kDefaultHidTimeout = std::chrono::milliseconds(5000);

// What a backend does for one HID interface of one enumeration.
class HidTransport {
  public:
    virtual ~HidTransport() = default;
    // `report` is the whole report, its id first when `reportId` is not 0.
    virtual IOReturn SetReport(HidReportType type, std::uint8_t reportId,
                               std::span<const std::uint8_t> report, Duration timeout) = 0;
    // Fills `report` with the whole report, its id first when numbered.
    virtual IOReturn GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                               Duration timeout) = 0;
    // Input reports flow to `sink` from now on, on any thread, until StopInput returns.
    virtual void StartInput(std::function<void(std::span<const std::uint8_t> report)> sink) = 0;
    virtual void StopInput() = 0;
};

class HidDevice;

// One HID interface of one enumeration, shared by every device object a client makes for it. A
// backend makes it, feeds it input reports and detaches it when the device leaves.
class HidInterface : public std::enable_shared_from_this<HidInterface> {
  public:
    HidInterface(std::uint64_t id, std::string path, platform::kernel::PropertyTable properties,
                 std::unique_ptr<HidTransport> transport);
    ~HidInterface();
    HidInterface(const HidInterface&) = delete;
    HidInterface& operator=(const HidInterface&) = delete;

    std::uint64_t Id() const { return id_; }
    // The registry path of the interface: "<device entry path>/IOUSBHostInterface@1".
    const std::string& Path() const { return path_; }
    const platform::kernel::PropertyTable& Properties() const { return properties_; }
    bool IsAttached() const;

    // Backend side: starts the flow of input reports; detaching stops it and tells every client.
    void Attach();
    void Detach();

  private:
    friend class HidDevice;
    struct Client;

    void AddClient(const std::shared_ptr<Client>& client);
    IOReturn OpenClient(const std::shared_ptr<Client>& client, bool seize);
    IOReturn OpenClientLocked(const std::shared_ptr<Client>& client, bool seize);
    // Starts or stops the transport's input as clients open and close.
    void UpdateInput();
    void CloseClient(const std::shared_ptr<Client>& client);
    // Whether `client` may send now: attached, and not seized by another.
    IOReturn Access(const Client& client) const;
    void Deliver(std::span<const std::uint8_t> report);

    const std::uint64_t id_;
    const std::string path_;
    const platform::kernel::PropertyTable properties_;
    const std::unique_ptr<HidTransport> transport_;

    mutable std::mutex mutex_;
    bool attached_ = false;
    std::vector<std::weak_ptr<Client>> clients_;
    std::weak_ptr<Client> seizedBy_;
    std::mutex inputMutex_;  // orders the starts and stops of the transport's input
    bool inputRunning_ = false;
};

// A client's object for one HID interface (as the platform's HID device object): many may exist for
// one interface, each opened on its own. Callbacks run on the run loop the object is scheduled on;
// with none, they are not delivered.
class HidDevice {
  public:
    using InputReportCallback = std::function<void(std::span<const std::uint8_t> report)>;
    using RemovalCallback = std::function<void()>;

    explicit HidDevice(std::shared_ptr<HidInterface> interface);
    // A new object for the attached interface at `path` (as made from a registry entry); none when no
    // interface of the host has that path.
    static std::shared_ptr<HidDevice> Create(const std::string& path);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    const std::shared_ptr<HidInterface>& Interface() const { return interface_; }
    std::uint64_t InterfaceId() const { return interface_->Id(); }
    const std::string& Path() const { return interface_->Path(); }
    std::optional<platform::kernel::PropertyValue> Property(std::string_view key) const;
    std::optional<std::uint64_t> NumberProperty(std::string_view key) const;
    std::optional<std::string> TextProperty(std::string_view key) const;
    bool IsAttached() const { return interface_->IsAttached(); }

    // Seizing takes the interface for this object alone (it fails only while another object holds it
    // seized): while it holds, other objects can neither open it, send on it nor see its reports.
    IOReturn Open(bool seize = false);
    IOReturn Close();
    bool IsOpen() const;

    void ScheduleWithRunLoop(RunLoop& loop);
    void UnscheduleFromRunLoop();
    // Reports longer than `bufferSize` reach the callback cut to it. An empty callback unregisters;
    // once that returns, no later report is handed to the old one.
    void RegisterInputReportCallback(std::size_t bufferSize, InputReportCallback callback);
    void RegisterRemovalCallback(RemovalCallback callback);

    // `payload` is the report without its id; the id goes first on the wire (none for id 0).
    IOReturn SetReport(HidReportType type, std::uint8_t reportId, std::span<const std::uint8_t> payload,
                       Duration timeout = kDefaultHidTimeout);
    // The whole report as it came, its id first when numbered.
    IOReturn GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                       Duration timeout = kDefaultHidTimeout);

  private:
    std::shared_ptr<HidInterface> interface_;
    std::shared_ptr<HidInterface::Client> client_;
};

}  // namespace platform::usb
