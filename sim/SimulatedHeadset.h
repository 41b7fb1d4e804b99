#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/UsbBus.h"
#include "sim/BccmdResponder.h"
#include "sim/DfuStateMachine.h"
#include "sim/Faults.h"
#include "sim/HeadsetConfig.h"
#include "sim/HidFunction.h"
#include "sim/RequestRecord.h"

namespace sim {

class SimulatedBus;
class HeadsetSession;

// What the user-side HID layer needs to know of a headset's HID interface.
struct HidInterfaceInfo {
    std::string path;  // the registry path of the interface: "<entry path>/IOUSBHostInterface@1"
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t releaseNumber = 0;
    std::uint32_t locationId = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::uint16_t primaryUsagePage = 0xFF00;
    std::uint16_t primaryUsage = 0x0001;
    std::size_t maxInputReportSize = 256;
};

// A CSR BlueCore 8670 headset as it shows itself on USB. In run-time mode: a Bluetooth HCI
// interface (0xE0/1/1) whose control requests carry HCI commands and whose interrupt-in endpoint
// carries HCI events, with the chip's BCCMD persistent store behind them; a HID interface; a DFU
// run-time interface (0xFE/1/1). In DFU mode: the DFU interface (0xFE/1/2) under its own product
// id, with the USB DFU 1.1 download state machine. Resets, warm resets and DETACH make it leave the
// bus and come back, in the mode the chip then runs in.
//
// It keeps a record of every request, takes injected faults, and waits (on platform::GetClock())
// as long as its latencies say. All of it is safe to call from any thread.
class SimulatedHeadset : public std::enable_shared_from_this<SimulatedHeadset> {
  public:
    static std::shared_ptr<SimulatedHeadset> Create(HeadsetConfig config = {});
    ~SimulatedHeadset();
    SimulatedHeadset(const SimulatedHeadset&) = delete;
    SimulatedHeadset& operator=(const SimulatedHeadset&) = delete;

    // Identity, as of now.
    HeadsetMode Mode() const;
    // On the bus, and every observer of the bus has been told so.
    bool IsPlugged() const;
    std::uint16_t VendorId() const;
    std::uint16_t ProductId() const;
    std::string ProductString() const;
    std::string RegistryName() const;
    std::uint8_t BusNumber() const;
    std::vector<std::uint8_t> Ports() const;
    std::uint32_t LocationId() const;
    std::string PortPath() const;  // "1-2"
    // The registry path of the USB device ("IOService:/UsbBus@1/Zyr Headset@1200000"): what a driver
    // instance attached to it holds and what a user-side listener records. Empty while off the bus.
    std::string EntryPath() const;
    // The HID interface, when the present mode has one and the headset is plugged.
    std::optional<HidInterfaceInfo> HidInterface() const;
    // Descriptors of the present mode.
    DeviceLayout Layout() const;
    // The interfaces a host has claimed (as usbfs holds them for a process). An interface of a
    // system driver (btusb, usbhid) that no host has claimed is that driver's: requests to it fail.
    std::set<std::uint8_t> ClaimedInterfaces() const;

    // The DFU side.
    std::uint8_t DfuState() const;
    std::uint8_t DfuStatus() const;
    std::vector<std::uint8_t> ReceivedImage() const;  // the bytes of the present or last download
    std::size_t ReceivedImageSize() const;            // their count, also when they were not kept
    std::vector<std::uint8_t> Firmware() const;       // the image in flash (the last one manifested)
    int ManifestedDownloads() const;

    // The persistent stores; without a store named, the implementation store (the one the
    // application writes).
    std::optional<std::vector<std::uint16_t>> PsKey(std::uint16_t key,
                                                    PsStore store = kPsStoreImplementation) const;
    void SetPsKey(std::uint16_t key, std::vector<std::uint16_t> words,
                  PsStore store = kPsStoreImplementation);
    void ErasePsKey(std::uint16_t key);
    PsKeyStore PsKeys() const;

    // Queues an HCI event the chip sends on its own (before any answer still to come).
    void SendHciEvent(std::vector<std::uint8_t> event);

    // The HID side: the function that answers reports, and the user-side path to the interface
    // (hidraw-like) that bypasses USB requests.
    void SetHidFunction(std::shared_ptr<HidFunction> function);
    // Queues an input report (report id first) for the interrupt-in endpoint and for
    // ReadHidInputReport, and hands it to the input observers. At most 32 wait; the oldest goes.
    void SendHidInputReport(std::vector<std::uint8_t> report);
    // An output report written to the HID interface; false when the headset has none now.
    bool WriteHidOutputReport(std::span<const std::uint8_t> report);
    // The next input report, waiting up to `timeout` for one.
    std::optional<std::vector<std::uint8_t>> ReadHidInputReport(platform::Duration timeout);
    using HidInputObserver = std::function<void(std::span<const std::uint8_t> report)>;
    int AddHidInputObserver(HidInputObserver observer);
    void RemoveHidInputObserver(int token);

    // Faults and the record.
    void InjectFault(Fault fault);
    void ClearFaults();
    std::vector<RequestRecord> Requests() const;
    std::vector<RequestRecord> Requests(Operation operation) const;
    std::size_t CountRequests(Operation operation) const;
    void ClearRequests();

    void SetLatencies(const Latencies& latencies);

    // What the headset made its host wait since it was made or last cleared, as its latencies say:
    // its own latencies, the poll time-outs it asked for, its manifestations and its absences from
    // the bus while it re-enumerated. A host that waits no more than that, on a machine that wakes
    // every sleep on time, takes exactly this long.
    platform::Duration DeviceWaits() const;
    // The same waits as long as they lasted on the clock: the headset's own sleeps and absences end
    // when the machine wakes it, later than asked on a busy one. The poll time-outs are the host's
    // to sleep and count as asked.
    platform::Duration SleptDeviceWaits() const;
    void ClearDeviceWaits();
    // How long the host waits of its own accord after it made the headset leave the bus (the settle
    // time of a step that resets it), which a benchmark counts as the host's. An absence that ends
    // within it is no wait of the headset's, and only what lasts beyond it counts in the waits above:
    // each stretch of time is counted once. Zero (the default): the host waits for every absence.
    void SetHostSettle(platform::Duration settle);

    // A power cycle on the bus: the headset leaves and comes back in the mode its flash allows.
    void PowerCycle();
    // The chip restarts on its own (as after a BCCMD warm reset or a HID reset): the headset leaves
    // the bus and comes back in run-time mode after its re-enumeration latency.
    void WarmReset();

  private:
    friend class SimulatedBus;
    friend class HeadsetSession;

    struct PendingEvent {
        std::vector<std::uint8_t> bytes;
        std::size_t taken = 0;
        platform::TimePoint availableAt;
    };
    struct ArmedFault {
        Fault fault;
        int skip;
        int times;
        bool blockSent = false;  // the download of `fault.afterBlock` came
    };

    explicit SimulatedHeadset(HeadsetConfig config);

    // Bus side, for the session of one enumeration (`generation`).
    // `bySystemDriver`: the request comes from the system's own driver of the interface (usbhid
    // behind hidraw), not from a host through usbfs.
    platform::kernel::UsbTransferResult Control(std::uint64_t generation,
                                                const platform::kernel::StandardUSB::DeviceRequest& setup,
                                                std::span<std::uint8_t> data, platform::Duration timeout,
                                                bool bySystemDriver = false);
    platform::kernel::UsbTransferResult Transfer(std::uint64_t generation, std::uint8_t endpoint,
                                                 std::span<std::uint8_t> data, platform::Duration timeout,
                                                 bool bySystemDriver = false);
    // The host's read of the configuration descriptor: `configuration` (what the enumeration showed)
    // unless a fault aimed at that read strikes it.
    std::optional<std::vector<std::uint8_t>> ReadConfiguration(
        std::uint64_t generation, const std::vector<std::uint8_t>& configuration);
    platform::kernel::UsbTransferStatus SetConfiguration(std::uint64_t generation, std::uint8_t value);
    platform::kernel::UsbTransferStatus Claim(std::uint64_t generation, std::uint8_t number, bool claim);
    platform::kernel::UsbTransferStatus ClearHalt(std::uint64_t generation, std::uint8_t endpoint);
    platform::kernel::UsbTransferStatus Reset(std::uint64_t generation);
    bool IsCurrent(std::uint64_t generation) const;

    // Joining and leaving the bus.
    std::shared_ptr<HeadsetSession> JoinBus(const std::shared_ptr<SimulatedBus>& bus,
                                            std::vector<std::uint8_t> ports);
    void LeftBus();
    void Announced(std::uint64_t generation);
    void ReEnumerate(bool intoDfuMode);

    // usbfs's rule for a request to `interface`: claimed by the host, or claimed now when no
    // system driver holds it. False: refused, as usbfs refuses it (EBUSY).
    bool MayUse(const InterfaceLayout* interface, bool bySystemDriver);
    // A wait the headset asked for (`asked`) and how long it took here (`slept`); a poll time-out,
    // which the host sleeps, counts as asked in both.
    void AddWait(platform::Duration asked, platform::Duration slept);
    void AddWait(platform::Duration asked) { AddWait(asked, asked); }
    Operation Classify(const platform::kernel::StandardUSB::DeviceRequest& setup) const;
    Operation ClassifyEndpoint(std::uint8_t endpoint) const;
    // The fault that strikes this request of `operation`; `detail` names it more narrowly. `aimedOnly`:
    // only a fault on `operation` itself strikes.
    std::optional<Fault> TakeFault(Operation operation, std::optional<Operation> detail = std::nullopt,
                                   bool aimedOnly = false);
    // A download of `block` with data came: the faults that wait for it count the requests after it.
    void NoteBlockSent(std::uint16_t block);
    void Record(RequestRecord record);
    void EnterMode(HeadsetMode mode);
    std::string ProductStringLocked() const;
    std::string RegistryNameLocked() const;
    bool WaitLatency(platform::Duration latency, platform::Duration timeout);
    std::uint16_t EventPacketSize() const;
    platform::kernel::UsbTransferResult WaitOut(std::uint64_t generation, platform::Duration timeout);
    platform::kernel::UsbTransferResult ReadEvent(std::unique_lock<std::mutex>& lock,
                                                  std::uint64_t generation, std::span<std::uint8_t> data,
                                                  platform::Duration timeout);
    void DeliverOutputReport(std::span<const std::uint8_t> report);
    void Unplug();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    HeadsetConfig config_;
    HeadsetMode mode_;
    DeviceLayout layout_;
    PsKeyStores stores_;
    mutable DfuStateMachine dfu_;  // its state moves with time, also when only looked at
    BccmdResponder bccmd_;

    std::weak_ptr<SimulatedBus> bus_;
    std::vector<std::uint8_t> ports_;
    std::uint64_t generation_ = 0;   // of the present enumeration; 0 while off the bus
    std::uint64_t announced_ = 0;    // the enumeration the bus's observers have been told of
    std::uint64_t rejoinToken_ = 0;  // a pending return to the bus is void once this moves
    bool everPlugged_ = false;
    std::uint8_t configuration_ = 0;
    std::set<std::uint8_t> claimed_;
    std::deque<PendingEvent> events_;

    std::shared_ptr<HidFunction> hid_;
    std::deque<std::vector<std::uint8_t>> hidInput_;
    std::map<int, HidInputObserver> hidObservers_;
    int nextObserver_ = 1;

    std::vector<ArmedFault> faults_;
    std::deque<RequestRecord> record_;
    platform::Duration waits_{};
    platform::Duration slept_{};
    platform::TimePoint leftBusAt_{};
    platform::Duration hostSettle_{};
};

}  // namespace sim
