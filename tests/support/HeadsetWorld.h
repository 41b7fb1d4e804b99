#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "device/DeviceManager.h"
#include "device/DeviceWindows.h"
#include "device/UpdatesUnderWay.h"
#include "foundation/Enumerations.h"
#include "foundation/Message.h"
#include "platform/dispatch/Clock.h"
#include "sim/Faults.h"
#include "sim/HeadsetConfig.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WorldActivity.h"

class CustomFirmwareModel;
class FWServerData;
class SimpleDevice;
class ZyrDevice;
namespace platform::kernel {
class Registry;
class UserClientServer;
class UserClientTransport;
}  // namespace platform::kernel
namespace sim {
class HeadsetHidFunction;
class SimulatedBus;
class SimulatedHeadset;
class SimulatedUsbHost;
}  // namespace sim

namespace testsupport {

// The headsets of the world and what the fixture catalogue says about them.
namespace world {
inline constexpr std::uint16_t kVendorId = 0x0A12;
inline constexpr std::uint16_t kRunTimeProductId = 0x1001;  // core configuration 1 (USB_8670)
inline constexpr std::uint16_t kDfuProductId = 0xFFFF;      // core configuration 2 (DFU_8670)
// Matches model 1 ("Kestrel 52") by its friendly names; the version rule reads "fw <version>".
inline constexpr const char* kFriendlyName = "Kestrel 52 FW 1.1";
inline constexpr const char* kModelName = "Kestrel 52";          // ReleasedName
inline constexpr const char* kModelFullName = "Zyr Kestrel 52";  // Name: written as the product string
// The ADK's rules (fixture GetAdkDto): word 0 of each key.
inline constexpr std::uint16_t kMultipointKey = 646;    // 1 on, 0 off
inline constexpr std::uint16_t kA2dpKey = 647;          // bit 0: 1 on, 0 off
inline constexpr std::uint16_t kButtonKey = 648;        // 1 "Mute", 2 "Redial"
inline constexpr std::uint16_t kVoicePromptsKey = 649;  // 1 "On", 0 "Off"
inline constexpr std::uint16_t kClearPairingKey = 653;  // cleared by "ClearPairingMemory"
inline constexpr std::uint16_t kProductKey = 651;       // the ADK's product-string key
// The external-flash partition record of the fixture's firmware 2.0 (its "PSKeyEF").
inline constexpr std::uint16_t kPartitionRecordKey = 700;
// The service's path prefix and the catalogue tail of the world's edition, version and system.
inline constexpr const char* kServicePrefix = "/DeviceStorageService.svc/json/";
inline constexpr const char* kDto = "/Zyr_Updater_Mac/104.1.0/OSX/10/11";
}  // namespace world

// A message's texts in the language in use, as the windows and banners show them.
inline std::string MainOf(MessageType type) { return Language::Instance().GetMessage(type).Main; }
inline std::string TitleOf(MessageType type) { return Language::Instance().GetMessage(type).Title; }

// One simulated headset: the world fills the PS store with the friendly name, a Bluetooth address
// of its own and the option keys; `psKeys` adds or replaces keys, `erase` takes keys out.
struct HeadsetSpec {
    std::string friendlyName = world::kFriendlyName;
    // Default: {0x3456 + n, 0x0012, 0x005B, 0x0002} for the n-th headset of the world (from 0).
    std::optional<std::vector<std::uint16_t>> bluetoothAddress;
    std::map<std::uint16_t, std::vector<std::uint16_t>> psKeys;
    std::vector<std::uint16_t> erase;
    // The run-time HID interface (report id 2 commands, external flash). With it the listener also
    // sees the headset as a HID device, as a Linux machine does while usbhid holds the interface, and
    // the headset is identified the HID way (no PS keys read). Without it, the driver alone serves it,
    // a normal USB headset (an audio interface in its place).
    bool hid = false;
    // Ids, strings, firmware, mode and latencies; the world sets the ids above before `edit` runs.
    std::function<void(sim::HeadsetConfig&)> edit;

    // One line each: HeadsetSpec().Named("…").Key(646, {0}).Erase(1).
    HeadsetSpec& Named(std::string name) {
        friendlyName = std::move(name);
        return *this;
    }
    HeadsetSpec& Address(std::vector<std::uint16_t> words) {
        bluetoothAddress = std::move(words);
        return *this;
    }
    HeadsetSpec& Key(std::uint16_t key, std::vector<std::uint16_t> words) {
        psKeys[key] = std::move(words);
        return *this;
    }
    HeadsetSpec& Erase(std::uint16_t key) {
        erase.push_back(key);
        return *this;
    }
    HeadsetSpec& WithHid() {
        hid = true;
        return *this;
    }
    HeadsetSpec& Edit(std::function<void(sim::HeadsetConfig&)> change) {
        edit = std::move(change);
        return *this;
    }
};

// A custom-firmware package loaded as Custom Firmware loads it, for the model of `deviceName`, with
// `dfu` as its image; unloaded when the object goes.
class LoadedCustomFirmware {
  public:
    explicit LoadedCustomFirmware(const std::vector<std::uint8_t>& dfu,
                                  std::string deviceName = world::kModelName);
    ~LoadedCustomFirmware();
    LoadedCustomFirmware(const LoadedCustomFirmware&) = delete;
    LoadedCustomFirmware& operator=(const LoadedCustomFirmware&) = delete;
    CustomFirmwareModel& Package() { return *package_; }
    // Loads it again, after the program that had it loaded ended.
    void LoadAgain();

  private:
    std::shared_ptr<CustomFirmwareModel> package_;
};

// The spec of a headset plugged in while in its update mode.
HeadsetSpec InItsUpdateMode();

// The record of an update of the world's first headset to firmware 3 (1.3) from 1.1, as the update kept
// it once the headset was in its update mode.
UpdateUnderWay RecordOfAnUpdateOf(const sim::SimulatedHeadset& headset);

// A window the recording dialogs opened.
class RecordedWindow : public FirmwareMessageWindow {
  public:
    RecordedWindow(std::string kind, std::shared_ptr<SimpleDevice> device, std::shared_ptr<Firmware> firmware)
        : kind_(std::move(kind)), device_(std::move(device)), firmware_(std::move(firmware)) {}
    const std::string& Kind() const { return kind_; }
    std::shared_ptr<SimpleDevice> currentDevice() const override;
    std::shared_ptr<Firmware> currentFirmware() const override { return firmware_; }
    void Close() override;
    bool IsClosed() const;

  private:
    const std::string kind_;
    mutable std::mutex mutex_;
    std::shared_ptr<SimpleDevice> device_;
    const std::shared_ptr<Firmware> firmware_;
    bool closed_ = false;
};

// The dialogs as a recorder: every window asked for is made and kept (unless told to refuse).
class RecordingWindows final : public DeviceWindows {
  public:
    std::shared_ptr<DeviceWindow> ShowDFUPrompt(const std::shared_ptr<SimpleDevice>& device) override;
    std::shared_ptr<FirmwareMessageWindow> ShowFirmwareMessage(
        const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware) override;
    std::vector<std::shared_ptr<RecordedWindow>> Opened() const;
    void SetRefuse(bool refuse);

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<RecordedWindow>> opened_;
    bool refuse_ = false;
};

// The main window as the device core sees it: every callback is recorded, and a headset that left is
// taken off the device list on the main queue, as the main window does.
class RecordingMainWindow {
  public:
    struct Call {
        ReturnCode code;
        std::shared_ptr<ZyrDevice> entry;
    };
    DeviceManager::DeviceChangedFunc Callback();
    std::vector<Call> Calls() const;
    std::vector<ReturnCode> Codes() const;
    void Clear();
    // Also told of every call, on the event pass's thread.
    void SetListener(DeviceManager::DeviceChangedFunc listener);

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::mutex listenerMutex_;
    DeviceManager::DeviceChangedFunc listener_;
};

// The firmware checker as the device core sees it, scripted: the firmware found for every headset
// (by default none, but for a headset named by the record of an update cut short the record's firmware,
// as the checker finds it), the two-step answer (the checker's rule by default: the firmware's two-step
// intervals hold the headset's version, or an unknown version meets a firmware with an erase image),
// and a record of the comparisons asked for.
class ScriptedFirmwareChecks final : public FirmwareChecks {
  public:
    std::shared_ptr<Firmware> GetFirmwareVersion(const std::shared_ptr<ZyrDevice>& entry) override;
    void CompareVersionAsync(const std::shared_ptr<ZyrDevice>& entry, bool isDisplayErrorIfFail) override;
    bool IsTwoStepUpdate(const std::shared_ptr<Version>& currentVersion,
                         const std::shared_ptr<Firmware>& firmware) override;

    void SetFirmware(std::shared_ptr<Firmware> firmware);
    void SetTwoStep(std::optional<bool> answer);
    // The entries compared that are still alive, with the flag they were compared with.
    std::vector<std::pair<std::shared_ptr<ZyrDevice>, bool>> Compared() const;
    int TwoStepQuestions() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Firmware> firmware_;
    std::optional<bool> twoStep_;
    // Weak: a test that lets an entry go sees it go.
    std::vector<std::pair<std::weak_ptr<ZyrDevice>, bool>> compared_;
    int twoStepQuestions_ = 0;
};

struct WorldOptions {
    // Read the catalogue when the world is made (then the listener starts); otherwise call
    // ReadCatalogue() later.
    bool readCatalogue = true;
    // Bind the recording main window's callback.
    bool mainWindow = true;
    // The driver instances reached through the driver host's socket instead of in-process.
    bool throughSocket = false;
    sim::Latencies latencies = sim::Latencies::Zero();
    // The system's clock instead of the fake one, for benchmarks: every wait takes its real time,
    // RunUntil's limit is real time, and Clock() is not the program's clock.
    bool realTime = false;
    // How long ReadCatalogue() waits for the read, in real time, before it counts as failed.
    std::chrono::milliseconds readPatience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    // The firmware checks the application is bound with, made at each of its starts for its service
    // client; by default the scripted ones (Checks()).
    std::function<std::shared_ptr<FirmwareChecks>(const std::shared_ptr<FWServerData>&)> firmwareChecks;

    WorldOptions& CatalogueLater() {
        readCatalogue = false;
        return *this;
    }
    WorldOptions& NoMainWindow() {
        mainWindow = false;
        return *this;
    }
    WorldOptions& ThroughSocket() {
        throughSocket = true;
        return *this;
    }
    WorldOptions& Latencies(sim::Latencies value) {
        latencies = value;
        return *this;
    }
    WorldOptions& RealTime() {
        realTime = true;
        return *this;
    }
    WorldOptions& ReadPatience(std::chrono::milliseconds value) {
        readPatience = value;
        return *this;
    }
    WorldOptions& FirmwareChecksOf(
        std::function<std::shared_ptr<FirmwareChecks>(const std::shared_ptr<FWServerData>&)> make) {
        firmwareChecks = std::move(make);
        return *this;
    }
};

// The headset test world: simulated headsets on a simulated bus, the driver in-process with the
// application's transport to it, the listener on the simulated USB host, the HTTPS fixture service
// with the fixture catalogue and a service client of its own, a device manager of its own (in place
// of the process's one), the fake clock, recording presenters (banners, message boxes, windows, the
// main window) and every place below a temporary folder. See tests/support/README.md.
//
// Make it on the test's thread (the main thread of the tests); one at a time.
class HeadsetWorld {
  public:
    explicit HeadsetWorld(int headsets = 1, WorldOptions options = {});
    ~HeadsetWorld();
    HeadsetWorld(const HeadsetWorld&) = delete;
    HeadsetWorld& operator=(const HeadsetWorld&) = delete;

    // --- The parts.
    platform::FakeClock& Clock() { return *clock_; }
    DeviceManager& Manager() { return *manager_; }
    FWServerData& Service() { return *service_; }
    HttpsFixtureServer& Server() { return *server_; }
    sim::SimulatedBus& Bus() { return *bus_; }
    ScriptedAnnouncer& Presenter() { return *announcer_; }
    RecordingWindows& Windows() { return *windows_; }
    RecordingMainWindow& MainWindow() { return mainWindow_; }
    // The firmware checker bound to the device manager.
    ScriptedFirmwareChecks& Checks() { return *checks_; }
    // The driver calls as the kernel side serves them (in the driver host's process through the
    // socket): which instances were opened.
    TrackingTransport& DriverCalls() { return *tracking_; }
    const std::string& Root() const { return root_->Path(); }
    // The driver host's socket, where another application reaches the same instances; empty unless the
    // world goes through it.
    std::string DriverSocketPath() const {
        return options_.throughSocket ? root_->Path() + "/ZyrUSBDriver.sock" : "";
    }
    // Through the socket: the opens the driver host refused because another application held the port,
    // and the ports it holds for an update now.
    std::size_t OpensHeldAway() const;
    std::size_t HeldPorts() const;

    // The application ends as it does at its end (its update given up, its steps stopped where they
    // are, its listener gone) and starts again over the same data folder and settings: a service client
    // and a device manager of its own, bound as before with fresh firmware checks, and the catalogue
    // read afresh (so no firmware has its images). The driver, the bus and the headsets stay as they are.
    // False when the old application's work did not end or the new read failed.
    bool RestartApplication();

    // --- The catalogue.
    // One read of the service; the first successful one links the catalogue, hands the supported
    // ids to the listener and starts it. False when the read failed.
    bool ReadCatalogue();
    // Runs `hold` on each later read's thread once the read has returned: a thread that returns late, as on
    // a busy machine.
    void HoldTheReadsReturn(std::function<void()> hold) { holdTheReadsReturn_ = std::move(hold); }
    // Serves the fixture catalogue with the update mode's ids (configuration 2, 0x0A12:0xFFFF) shared by
    // model 2, as a maker's catalogue may have them: a headset in its update mode then names no model.
    // Before the catalogue is read.
    void ShareTheUpdateMode();
    // Serves images for a catalogue firmware (GetFirmwareDfuEFContentDto/<id>); flashing its DFU image does
    // what LoadFirmware says.
    void ServeFirmware(std::int64_t firmwareId, const std::vector<std::uint8_t>& dfu,
                       const std::vector<std::uint8_t>& ef = {}, const std::vector<std::uint8_t>& erase = {});
    // A DFU file for the world's headsets in run-time or DFU mode.
    static std::vector<std::uint8_t> FirmwareImage(std::size_t payloadSize, std::uint8_t seed = 1);
    // What a headset's flash holds of a DFU file: the file without its suffix.
    static std::vector<std::uint8_t> PayloadOf(const std::vector<std::uint8_t>& file);
    // The fixture catalogue's answer `name` with the first `from` replaced by `to`, for a world that
    // serves a changed catalogue; a failure of the test when the answer holds no `from`.
    static std::string ChangedFixture(const std::string& name, const std::string& from,
                                      const std::string& to);
    // Serves the fixture catalogue's variant `file` (tests/fixtures/catalogue/<file>.json) as the answer to
    // `operation` ("GetAdkDto" …); before the catalogue is read. A failure of the test when there is no
    // such file.
    void ServeVariant(const std::string& operation, const std::string& file);
    // The catalogue firmware record of that id, as the service client linked it (it keeps its snapshot).
    std::shared_ptr<Firmware> CatalogueFirmware(std::int64_t firmwareId) const;
    // Stores images into a catalogue firmware as the firmware download does, and says what flashing
    // its DFU image does to a headset: the chip restarts with the firmware's version in its friendly
    // name and the factory values in its PS store (its Bluetooth address kept).
    std::shared_ptr<Firmware> LoadFirmware(std::int64_t firmwareId, const std::vector<std::uint8_t>& dfu,
                                           const std::vector<std::uint8_t>& erase = {},
                                           const std::vector<std::uint8_t>& ef = {});

    // --- Headsets.
    std::shared_ptr<sim::SimulatedHeadset> Plug(HeadsetSpec spec = {});
    // Every headset the world plugged, in order, also while unplugged.
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> Headsets() const;
    std::shared_ptr<sim::SimulatedHeadset> Headset(std::size_t index) const;
    std::shared_ptr<sim::HeadsetHidFunction> HidFunction(const sim::SimulatedHeadset& headset) const;
    void Unplug(const std::shared_ptr<sim::SimulatedHeadset>& headset);
    // Back on the port it left.
    void Replug(const std::shared_ptr<sim::SimulatedHeadset>& headset);
    // An unplugged headset plugged into a port no headset of the world had: its location is new.
    void PlugElsewhere(const std::shared_ptr<sim::SimulatedHeadset>& headset);
    // Two plugged headsets, unplugged and each plugged into the port the other left.
    void Swap(const std::shared_ptr<sim::SimulatedHeadset>& a,
              const std::shared_ptr<sim::SimulatedHeadset>& b);
    // Another headset of the world's, plugged into the port `other` (unplugged) left.
    std::shared_ptr<sim::SimulatedHeadset> PlugIntoPortOf(const sim::SimulatedHeadset& other,
                                                          HeadsetSpec spec = {});
    // The application hears of no departure until told: it hears of one later than the driver host sees it.
    void HoldDepartures();
    void TellDepartures();
    // Leaves the bus and comes back in the mode its flash allows.
    void ReEnumerate(const std::shared_ptr<sim::SimulatedHeadset>& headset);
    void Fault(const std::shared_ptr<sim::SimulatedHeadset>& headset, sim::Fault fault);
    // The PS store the world gives a headset.
    static sim::PsKeyStore PsKeysFor(const HeadsetSpec& spec, std::size_t index);
    // The BCCMD requests the headset received (HCI vendor command 0xFC00), in order, from its record.
    struct Bccmd {
        bool set;  // a set request; otherwise a get request
        std::uint16_t variable;
        std::uint16_t key;
        bool operator==(const Bccmd&) const = default;
    };
    static std::vector<Bccmd> BccmdRequests(const sim::SimulatedHeadset& headset);
    // The PS keys the headset was asked to write (BCCMD PS set requests), in order.
    static std::vector<std::uint16_t> PsKeysWritten(const sim::SimulatedHeadset& headset);

    // --- Time. The world owns it: the fake clock moves in steps of 50 ms, and only while every
    // thread the world knows waits on the clock (nothing queued on the dispatch layer, every task and
    // awake loop waiting on the clock for a later time, no service request, the kernel at rest), so
    // real-time work never eats simulated seconds.
    bool RunUntil(const std::function<bool()>& done, platform::Duration limit = std::chrono::seconds(120));
    // The same in steps of `step`, for a loop that waits on the clock a step at a time: a step is
    // taken only once a thread waits for exactly that step, so a wait of whole steps ends on the step
    // that ends it, never later.
    bool RunClockUntil(platform::Duration step, const std::function<bool()>& done,
                       platform::Duration limit = std::chrono::seconds(120));
    void RunFor(platform::Duration duration);
    // Serves the main run loop (without moving the clock) until `done` holds.
    bool ServeUntil(const std::function<bool()>& done);
    // With the real clock: the CPU this thread spent in RunUntil and RunFor besides the main run
    // loop's tasks, that is watching for `done`; a benchmark counts it as its harness's.
    platform::Duration WatchingCpu() const { return watchingCpu_; }

    // --- What the device core made of it.
    std::vector<std::shared_ptr<ZyrDevice>> Devices() const;
    // The listed entry of a headset (by the location of its port), or none.
    std::shared_ptr<ZyrDevice> DeviceOf(const sim::SimulatedHeadset& headset) const;
    // Nothing but waits on the clock is under way: what the last event pass decided is all done.
    bool PassEnded() const;
    // Whether the listener saw the port of `headset` (where it is, or was last) lose its device and still
    // settles what follows: the unplug is known, nothing of it handled.
    bool UnplugSettling(const sim::SimulatedHeadset& headset) const;
    // Ends the listener's settling of that port now and waits until what it announced waits in the event
    // queue. The main run loop, where the event passes start, is not served: no pass takes it meanwhile.
    // False when nothing came.
    bool SettleIntoTheEventQueue(const sim::SimulatedHeadset& headset);
    // Keeps the listener's settling of the port of `headset` from ending, as a device that goes on coming and
    // going there keeps it on a busy bus: what the listener sees at that port from now on is announced only
    // once AnnounceTheHeldPort ends the settling. On the fake clock only.
    void HoldThePort(const sim::SimulatedHeadset& headset);
    // Ends the settling of the held port now, on this thread: what the listener saw there meanwhile is
    // announced and waits in the event queue. The port is the one held where the headset was, also when it
    // has moved to another port since; it is held no more. False when the listener settled nothing there.
    bool AnnounceTheHeldPort(const sim::SimulatedHeadset& headset);
    // Runs until `count` headsets are listed and the event pass that listed them has ended.
    bool WaitListed(std::size_t count);
    std::vector<std::string> Banners() const { return announcer_->Banners(); }

  private:
    std::shared_ptr<sim::SimulatedHeadset> PlugAt(HeadsetSpec spec, std::vector<std::uint8_t> ports);
    // The location id of the port where `headset` is, or was last; 0 for a headset the world did not plug.
    std::int32_t LocationOf(const sim::SimulatedHeadset& headset) const;
    // The application's device core and service client, made and bound as the composition root does.
    void StartApplication();
    // Stops them and waits for their work (true when it ended), after which nothing of theirs runs on.
    bool StopApplication();
    bool Idle() const;
    // Tells the firmware effects what the served images whose firmware the catalogue names run.
    void KnowWhatServedImagesRun();
    // Before the clock moves on to `next`: the settling of each held port lasts past it.
    void KeepTheHeldPortsSettling(platform::TimePoint next);
    // Why the world is not idle now; empty when it is.
    std::string Busy() const;

    WorldOptions options_;
    platform::Duration watchingCpu_{};
    std::unique_ptr<TemporaryFolder> root_;
    std::shared_ptr<platform::FakeClock> clock_;
    std::function<void()> holdTheReadsReturn_;
    std::shared_ptr<ThreadActivity> activity_;
    std::shared_ptr<TrackingTransport> tracking_;
    std::shared_ptr<ScriptedFirmwareChecks> checks_;
    class FirmwareEffects;
    std::unique_ptr<FirmwareEffects> firmwareEffects_;
    std::shared_ptr<ScriptedAnnouncer> announcer_;
    std::unique_ptr<HttpsFixtureServer> server_;
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<platform::kernel::Registry> registry_;
    std::shared_ptr<platform::kernel::UserClientTransport> transport_;
    std::shared_ptr<platform::kernel::UserClientTransport> hostBackend_;
    std::shared_ptr<platform::kernel::UserClientServer> socketServer_;
    std::shared_ptr<sim::SimulatedUsbHost> usbHost_;
    std::shared_ptr<FWServerData> service_;
    std::shared_ptr<DeviceManager> manager_;
    std::shared_ptr<RecordingWindows> windows_;
    RecordingMainWindow mainWindow_;
    LogLevels logLevel_;
    struct Plugged {
        std::shared_ptr<sim::SimulatedHeadset> headset;
        std::vector<std::uint8_t> ports;
        std::shared_ptr<sim::HeadsetHidFunction> hid;
    };
    std::vector<Plugged> plugged_;
    // The locations HoldThePort holds, each with the headset that was there.
    std::vector<std::pair<const sim::SimulatedHeadset*, std::int32_t>> heldPorts_;
    // Served images (their payloads) whose firmware's version is not known yet.
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> served_;
};

inline std::ostream& operator<<(std::ostream& out, const HeadsetWorld::Bccmd& request) {
    return out << (request.set ? "set " : "get ") << std::hex << request.variable << " key " << std::dec
               << request.key;
}

}  // namespace testsupport
