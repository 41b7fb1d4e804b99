/*
 * Runs the application's device manager, catalogue service and driver connection against simulated
 * headsets on a simulated USB bus, with an HTTPS fixture server and, unless real time is asked
 * for, a fake clock. The constructor installs process-wide places, clock, transport and USB host,
 * then starts the application; the destructor takes them back, so worlds must follow one another
 * and not overlap. A plugged headset travels from the bus through the registry and the transport
 * to the device manager. Tests move on through RunUntil() and its kin, which serve the main run
 * loop and advance the fake clock while Busy() has nothing to report; ServeUntil() serves the loop
 * without moving the clock.
 */
#include "tests/support/HeadsetWorld.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/VersionInterval.h"
#include "model/CoreConfiguration.h"
#include "model/CustomFirmwareModel.h"
#include "model/DeviceModel.h"
#include "model/Firmware.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/DriverConnection.h"
#include "native/HidAccess.h"
#include "native/VendorProduct.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/kernel/UserClientServer.h"
#include "platform/store/Localization.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "platform/usb/UsbHost.h"
#include "service/FWServerData.h"
#include "service/ServiceSettings.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "sim/SimulatedUsbHost.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HostTransport.h"
#include "tests/support/ThreadStacks.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// The step in which RunUntil() moves the fake clock. RunFor(200ms) takes four of them; the limit
// it passes is one step longer, so that its condition ends the wait and not the limit.
constexpr platform::Duration kStep = 50ms;

// CPU time of the calling thread alone: time it sleeps or waits for a lock does not count.
// RunClockUntil() takes differences of it to tell its own watching from the work it serves.
platform::Duration ThreadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CORVANE_WORLD_LOG=1 in the environment: the device core's log lines on standard error, for a test
// that needs looking into.
class StandardErrorLog final : public LogOutput {
  public:
    void AddLoger() override {}
    void Write(LogLevels, const std::string& prepared) override {
        std::lock_guard guard(mutex_);
        std::fprintf(stderr, "%s\n", prepared.c_str());
    }

  private:
    std::mutex mutex_;
};

// Unset, empty or beginning with 0 means no log. The log object is made once and never freed, so a
// late line from another thread cannot reach a destroyed one. The world's destructor asks again to
// learn whether an output was set, so the variable must not change in between.
StandardErrorLog* WorldLog() {
    const char* wanted = std::getenv("CORVANE_WORLD_LOG");
    if (wanted == nullptr || *wanted == '\0' || *wanted == '0') return nullptr;
    static auto* log = new StandardErrorLog();
    return log;
}

std::string FixtureFolder() { return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/catalogue"; }

}  // namespace

// --- Recorders

std::shared_ptr<SimpleDevice> RecordedWindow::currentDevice() const {
    std::lock_guard guard(mutex_);
    return device_;
}

// Closing just sets the flag: the device stays, so a test can still ask a closed window whose it
// was.
void RecordedWindow::Close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
}

bool RecordedWindow::IsClosed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

// The package is filled before LoadAgain() makes it the process's instance, so nobody finds it
// half set. The destructor clears the instance whichever package is there by then.
LoadedCustomFirmware::LoadedCustomFirmware(const std::vector<std::uint8_t>& dfu, std::string deviceName)
    : package_(std::make_shared<CustomFirmwareModel>()) {
    package_->DeviceName = std::move(deviceName);
    package_->DFUFile.Set(dfu);
    LoadAgain();
}

LoadedCustomFirmware::~LoadedCustomFirmware() { CustomFirmwareModel::SetInstance(nullptr); }

// Puts the same package back after something else cleared or replaced the instance; package_ keeps
// it alive meanwhile.
void LoadedCustomFirmware::LoadAgain() { CustomFirmwareModel::SetInstance(package_); }

// The edit runs in PlugAt() after the other settings are made, so the mode set here is the one the
// headset is created with.
HeadsetSpec InItsUpdateMode() {
    return HeadsetSpec().Edit([](sim::HeadsetConfig& config) { config.mode = sim::HeadsetMode::Dfu; });
}

// The location comes from the headset, but the serial numbers are fixed to what PlugAt() gives the
// first headset of a world, eleven zeros and a 1. For another headset the caller has to put in its
// own serial numbers.
UpdateUnderWay RecordOfAnUpdateOf(const sim::SimulatedHeadset& headset) {
    UpdateUnderWay update;
    update.Id = "5f3a";
    update.DeviceModelId = 1;
    update.DeviceModelName = world::kModelName;
    update.FirmwareId = 3;
    update.FirmwareVersion = "1.3";
    update.FromVersion = "1.1";
    update.LocationId = headset.LocationId();
    update.SerialNumber = "000000000001";
    update.UpdateModeSerialNumber = "000000000001";
    update.SeenInUpdateMode = true;
    return update;
}

std::shared_ptr<DeviceWindow> RecordingWindows::ShowDFUPrompt(const std::shared_ptr<SimpleDevice>& device) {
    std::lock_guard guard(mutex_);
    // A refusal is a null window, and nothing is recorded for it. Otherwise the caller and opened_
    // share one window, so a test sees when the application closes it.
    if (refuse_) return nullptr;
    auto window = std::make_shared<RecordedWindow>("DFUPromptWindow", device, nullptr);
    opened_.push_back(window);
    return window;
}

std::shared_ptr<FirmwareMessageWindow> RecordingWindows::ShowFirmwareMessage(
    const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware) {
    std::lock_guard guard(mutex_);
    if (refuse_) return nullptr;
    auto window = std::make_shared<RecordedWindow>("FirmwareMessage", device, firmware);
    opened_.push_back(window);
    return window;
}

std::vector<std::shared_ptr<RecordedWindow>> RecordingWindows::Opened() const {
    // The list is a copy taken under the lock, while the windows in it are the shared ones: a
    // later Close() shows through a copy taken earlier.
    std::lock_guard guard(mutex_);
    return opened_;
}

void RecordingWindows::SetRefuse(bool refuse) {
    std::lock_guard guard(mutex_);
    refuse_ = refuse;
}

DeviceManager::DeviceChangedFunc RecordingMainWindow::Callback() {
    // The callback holds `this`, so the recorder must outlive the manager's use of it;
    // StopApplication() takes the callback away again.
    return [this](ReturnCode code, const std::shared_ptr<ZyrDevice>& entry) {
        {
            // Recorded first and with the lock released before the listener runs: the listener
            // finds its own call in Calls() and may call Calls(), Codes() or Clear() without a
            // deadlock. It must not call SetListener(), which takes the lock held around it.
            std::lock_guard guard(mutex_);
            calls_.push_back({code, entry});
        }
        {
            // Held through the call: once SetListener returns, the old listener is not running.
            std::lock_guard guard(listenerMutex_);
            if (listener_) listener_(code, entry);
        }
        if (code == ReturnCode::Disconnect || code == ReturnCode::ForceDisconnect) {
            // The removal is queued and not done within the manager's own callback. The lambda
            // holds the entry, so it lives until the main queue reaches it.
            platform::MainQueue().Async([entry] { DeviceManager::SharedInstance().RemoveZyrDevice(entry); });
        }
    };
}

std::vector<RecordingMainWindow::Call> RecordingMainWindow::Calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<ReturnCode> RecordingMainWindow::Codes() const {
    std::lock_guard guard(mutex_);
    std::vector<ReturnCode> codes;
    for (const auto& call : calls_)
        codes.push_back(call.code);
    return codes;
}

void RecordingMainWindow::Clear() {
    // The listener stays in place; just the recorded calls go.
    std::lock_guard guard(mutex_);
    calls_.clear();
}

void RecordingMainWindow::SetListener(DeviceManager::DeviceChangedFunc listener) {
    std::lock_guard guard(listenerMutex_);
    listener_ = std::move(listener);
}

// --- The scripted firmware checker

std::shared_ptr<Firmware> ScriptedFirmwareChecks::GetFirmwareVersion(
    const std::shared_ptr<ZyrDevice>& entry) {
    {
        std::lock_guard guard(mutex_);
        if (firmware_) return firmware_;
    }
    // Reached when the test scripted no firmware: the answer is then the firmware of the device's
    // interrupted update. A null entry, or one without a device, gives null. The lock is already
    // released, so the device is not asked under it.
    const auto device = entry ? entry->SimpDevice() : nullptr;
    return device ? device->InterruptedFirmware() : nullptr;
}

void ScriptedFirmwareChecks::CompareVersionAsync(const std::shared_ptr<ZyrDevice>& entry,
                                                 bool isDisplayErrorIfFail) {
    // No comparison takes place; the request is noted for Compared(). The entry is held weakly, so
    // that noting it does not keep a removed device alive.
    std::lock_guard guard(mutex_);
    compared_.emplace_back(entry, isDisplayErrorIfFail);
}

bool ScriptedFirmwareChecks::IsTwoStepUpdate(const std::shared_ptr<Version>& currentVersion,
                                             const std::shared_ptr<Firmware>& firmware) {
    std::lock_guard guard(mutex_);
    // Counted before the scripted answer is looked at, so TwoStepQuestions() counts scripted
    // answers and questions without a firmware too.
    ++twoStepQuestions_;
    if (twoStep_) return *twoStep_;
    if (!firmware) return false;
    // Without a known current version the intervals cannot be consulted, so a firmware that names
    // an erase file is taken as a two-step one. With a version, the firmware's intervals decide,
    // and a firmware without intervals answers false.
    if (Version::IsNullOrEmpty(currentVersion)) return !GlobalDefinitions::IsNullOrEmpty(firmware->EraseName);
    const auto intervals = firmware->TwoStepIntervals();
    return intervals && VersionInterval::IsVersionInIntervals(currentVersion, intervals);
}

void ScriptedFirmwareChecks::SetFirmware(std::shared_ptr<Firmware> firmware) {
    std::lock_guard guard(mutex_);
    firmware_ = std::move(firmware);
}

void ScriptedFirmwareChecks::SetTwoStep(std::optional<bool> answer) {
    std::lock_guard guard(mutex_);
    twoStep_ = answer;
}

std::vector<std::pair<std::shared_ptr<ZyrDevice>, bool>> ScriptedFirmwareChecks::Compared() const {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<std::shared_ptr<ZyrDevice>, bool>> alive;
    // Entries whose device is gone are left out, so the list can be shorter than the number of
    // requests made. A test that counts them must hold the devices.
    for (const auto& [entry, flag] : compared_)
        if (auto held = entry.lock()) alive.emplace_back(std::move(held), flag);
    return alive;
}

int ScriptedFirmwareChecks::TwoStepQuestions() const {
    std::lock_guard guard(mutex_);
    return twoStepQuestions_;
}

// --- What flashing a firmware does to a headset's PS store

// Watches the headsets leave the bus: one that has manifested an image since it last left restarts
// with what that firmware brings, as a real chip does.
class HeadsetWorld::FirmwareEffects final : public platform::kernel::UsbBus::Observer {
  public:
    void Watch(std::shared_ptr<sim::SimulatedHeadset> headset, std::size_t index) {
        std::lock_guard guard(mutex_);
        // The count at this moment is the baseline: images manifested before the headset was
        // watched do not change its store.
        const int manifested = headset->ManifestedDownloads();
        watched_.push_back({std::move(headset), index, manifested});
    }
    void Add(std::vector<std::uint8_t> payload, std::string version) {
        // The payload is the image without its 16-byte suffix, as that is what gets compared with
        // the headset's flash. A payload may be added again with another version; the search from
        // the back finds the later one.
        std::lock_guard guard(mutex_);
        versions_.emplace_back(std::move(payload), std::move(version));
    }

    void OnUsbDeviceAttached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {}
    void OnUsbDeviceDetached(const std::shared_ptr<platform::kernel::UsbBusDevice>&) override {
        // The detached device is not looked at: the count of manifested images tells which headset
        // has new firmware. A count that went from 0 to 1 since the last look has its store
        // rewritten once; the next departure with the count still 1 leaves the store alone.
        std::lock_guard guard(mutex_);
        for (auto& each : watched_) {
            const int manifested = each.headset->ManifestedDownloads();
            if (manifested == each.manifested) continue;
            // Taken over before the image is looked up. A headset flashed with an unknown image is
            // therefore passed over for good, even if Add() names that image later.
            each.manifested = manifested;
            const auto flash = each.headset->Firmware();
            // The newest image of that content counts.
            const auto version = std::find_if(versions_.rbegin(), versions_.rend(),
                                              [&](const auto& known) { return known.first == flash; });
            if (version == versions_.rend()) continue;
            // Read before the store is rewritten, so the headset keeps its Bluetooth address
            // across the flash. Without it, PsKeysFor() would give the default address for the
            // index and lose one that a test had set.
            const auto address = each.headset->PsKey(sim::kPsKeyBdAddr);
            HeadsetSpec factory;
            factory.friendlyName = std::string(world::kModelName) + " FW " + version->second;
            if (address) factory.bluetoothAddress = *address;
            const auto store = PsKeysFor(factory, each.index);
            // The store becomes exactly the factory one: keys it lacks are erased and the others
            // overwritten, so settings changed before the flash do not survive it. With version
            // 1.3 the device name ends in "FW 1.3".
            for (const auto& [key, words] : each.headset->PsKeys())
                if (!store.count(key)) each.headset->ErasePsKey(key);
            for (const auto& [key, words] : store)
                each.headset->SetPsKey(key, words);
        }
    }

  private:
    // `index` is the headset's place in plugged_, from which PsKeysFor() derives a default
    // address. `manifested` is the count of images at the last look, not the number still to be
    // handled.
    struct Watched {
        std::shared_ptr<sim::SimulatedHeadset> headset;
        std::size_t index;
        int manifested;
    };
    std::mutex mutex_;
    std::vector<Watched> watched_;
    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> versions_;
};

// --- The world

HeadsetWorld::HeadsetWorld(int headsets, WorldOptions options)
    : options_(options), logLevel_(Logger::LogLevel()) {
    // The temporary root comes first, as the folders, the defaults and the application's files
    // made below lie under it. It is also the last thing the destructor removes.
    root_ = std::make_unique<TemporaryFolder>();
    platform::store::SetRootForTesting(root_->Path());
    for (const char* folder : {"/home", "/data", "/config"})
        std::filesystem::create_directories(root_->Path() + folder);
    // Opened again now that the root has changed, or the defaults would still be those of the
    // earlier place. The destructor does the same once the root is put back.
    platform::store::UserDefaults::Standard().Reopen();
    clock_ = std::make_shared<platform::FakeClock>();
    activity_ = ThreadActivity::Process();
    // Either clock is wrapped with the same activity_ that Busy() and StopApplication() ask about
    // waiting threads. Installed before the application starts, so that none of its waits begins
    // on another clock.
    if (options_.realTime) {
        platform::SetClock(
            std::make_shared<ActivityClock>(std::make_shared<platform::SystemClock>(), activity_));
    } else {
        platform::SetClock(std::make_shared<ActivityClock>(clock_, activity_));
    }
    platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en"});
    if (auto* log = WorldLog()) {
        Logger::SetOutput(log);
        Logger::setLogLevel(LogLevels::Trace);
    }
    // The desktop's settings of the world have no browser until a test writes one.
    DeviceManager_objc::SetDesktopFoldersForTesting({root_->Path() + "/config"}, {root_->Path() + "/data"});

    auto& info = GlobalInfo::SharedInstance();
    GlobalDefinitions::CreateApplicationFolders();
    info.SetIsFirstLaunch();
    announcer_ = std::make_shared<ScriptedAnnouncer>();
    info.SetAppDelegate(announcer_);
    info.SetMajorVersion(10);
    info.SetMinorVersion(11);
    info.SetUserForbidAppUpdate(true);

    // The server must exist before its address can be given to the application. The CA file lets
    // the client accept the server's certificate, and the client identity is needed because the
    // server turns away a client without one.
    server_ = std::make_unique<HttpsFixtureServer>();
    server_->ServeFolder(world::kServicePrefix, FixtureFolder());
    const auto& certificates = TestCertificates::Shared();
    info.SetServerAddress(server_->BaseAddress());
    ServiceSettings::SetServerCAFile(certificates.caCertificate);
    ServiceSettings::SetClientIdentityFile(certificates.clientP12);
    ServiceSettings::SetClientIdentityPassPhrase(certificates.clientP12Password);

    // The kernel with the driver as the host loads it (it takes headsets by their interfaces), and
    // the application's way to it.
    bus_ = sim::SimulatedBus::Create(1);
    registry_ = std::make_unique<platform::kernel::Registry>();
    zyr::RegisterZyrUSBDriver(*registry_);
    registry_->AttachBus(bus_);
    firmwareEffects_ = std::make_unique<FirmwareEffects>();
    // The bus gets a plain pointer, so the destructor removes the observer before it frees the
    // object.
    bus_->AddObserver(firmwareEffects_.get());
    // The kernel's side of every call is tracked where it runs: in this process, or in the driver
    // host's workers behind the socket.
    tracking_ = std::make_shared<TrackingTransport>(
        std::make_shared<platform::kernel::InProcessUserClientTransport>(*registry_), activity_);
    // With the socket there are two tracked ways: the in-process one behind the server, and the
    // application's own to the socket, tracked as the caller's side. Without it, transport_ and
    // tracking_ are the same object. The server works on *hostBackend_, so it has to be destroyed
    // before the backend.
    if (options_.throughSocket) {
        const std::string socketPath = DriverSocketPath();
        hostBackend_ = tracking_;
        auto server = std::make_shared<platform::kernel::UserClientServer>(*hostBackend_, socketPath,
                                                                           platform::kernel::AccessPolicy{});
        server->Start();
        socketServer_ = server;
        transport_ = std::make_shared<TrackingTransport>(AnsweringHostTransport(socketPath), activity_,
                                                         TrackingTransport::Side::Caller);
    } else {
        transport_ = tracking_;
    }
    // The transport and the USB host are in place before StartApplication(), so the new
    // application has no moment without them.
    DriverConnection::SetTransport(transport_);
    usbHost_ = sim::SimulatedUsbHost::Create(bus_);
    platform::usb::SetUsbHost(usbHost_);
    windows_ = std::make_shared<RecordingWindows>();
    StartApplication();

    // Headsets are plugged once the manager is bound, and the catalogue is read after that, so the
    // read finds them already on the bus. With 0 headsets a test plugs its own later.
    for (int i = 0; i < headsets; ++i)
        Plug();
    if (options_.readCatalogue) ReadCatalogue();
}

void HeadsetWorld::StartApplication() {
    // The vendor list and the force-connect flag are process-wide, so they are put back here:
    // RestartApplication() comes through here too, and the new application must not inherit them.
    VendorProduct::SetVendorProductArray({});
    DeviceManager_objc::setIsForceConnect(false);
    service_ = FWServerData::Create(false);
    manager_ = DeviceManager::Create();
    // Made the shared instance before the main window's callback is set, since that callback's
    // queued removal goes through SharedInstance().
    DeviceManager::SetSharedInstanceForTesting(manager_);
    // The scripted checks are made even when the options bring others, so checks_ is not null. The
    // replacement is built on the service created just above and is the one that gets bound.
    checks_ = std::make_shared<ScriptedFirmwareChecks>();
    std::shared_ptr<FirmwareChecks> checks = checks_;
    if (options_.firmwareChecks) checks = options_.firmwareChecks(service_);
    if (options_.mainWindow) manager_->SetVCDeviceChangedFunc(mainWindow_.Callback());
    // Bound as the application's composition root binds the process's.
    manager_->Bind({.windows = windows_, .checks = checks, .reloader = nullptr, .service = service_});
}

bool HeadsetWorld::StopApplication() {
    // What brings in new work is cut off first: the listener, the main window's callback, then the
    // event queue. Only then can the wait below come to an end.
    DeviceManager_objc::StopListening();
    manager_->SetVCDeviceChangedFunc(nullptr);
    manager_->Events().Stop();
    // Work under way may need the main thread, so the main run loop is served here; a plain
    // blocking wait could hang. The result says whether it all ended in time, and the teardown
    // goes on either way.
    const bool ended = ServeUntil(
        [&] { return activity_->WorkersWaitPast(platform::Now()) && service_->ActiveWork() == 0; });
    // Nothing of the application may run on after its places are gone.
    manager_->SetWindows(nullptr);
    manager_->SetDFUPromptController(nullptr);
    manager_->SetFirmwareMessageController(nullptr);
    DeviceManager::SetSharedInstanceForTesting(nullptr);
    manager_.reset();
    service_.reset();
    return ended;
}

// The application stops while its transport, server and folders still exist. After that the
// process-wide pointers are cleared before the objects behind them go, and users go before what
// they use: the socket server before its backend, the registry before the bus, and the temporary
// folder at the very end.
HeadsetWorld::~HeadsetWorld() {
    StopApplication();

    DriverConnection::SetTransport(nullptr);
    // The HID layer's manager holds this world's USB host (a step that failed after a reset leaves one
    // open): the next world's steps list their own.
    HidAccessExit();
    platform::usb::SetUsbHost(nullptr);
    usbHost_.reset();
    transport_.reset();
    socketServer_.reset();
    hostBackend_.reset();
    tracking_.reset();
    registry_.reset();
    plugged_.clear();
    bus_->RemoveObserver(firmwareEffects_.get());
    firmwareEffects_.reset();
    bus_.reset();
    server_.reset();
    VendorProduct::SetVendorProductArray({});
    DeviceManager_objc::setIsForceConnect(false);
    DeviceManager_objc::SetDesktopFoldersForTesting({}, {});

    auto& info = GlobalInfo::SharedInstance();
    info.SetAppDelegate(nullptr);
    if (WorldLog()) Logger::SetOutput(nullptr);
    Logger::setLogLevel(logLevel_);
    Logger::SetIsLogEncrypted(false);
    platform::store::SetPreferredLanguagesForTesting(std::nullopt);
    // What is still queued for the main loop runs now, under this world's clock and root; left in
    // the queue, it would run inside the next world.
    platform::RunLoop::Main().RunPending();
    platform::SetClock(nullptr);
    platform::store::SetRootForTesting(std::nullopt);
    platform::store::UserDefaults::Standard().Reopen();
    root_.reset();
}

// Ends the application and starts a new one in the same world: the headsets, the bus, the server,
// the clock and the files stay, so the new application finds what the old one left on disk. True
// means that the old one ended in time and the catalogue was read again.
bool HeadsetWorld::RestartApplication() {
    // The end, as the application's: the update given up, and its steps write nothing more.
    manager_->GiveUpUpdates();
    platform::RequestShutdown();
    bool ended = ServeUntil(
        [&] { return activity_->WorkersWaitPast(platform::Now()) && service_->ActiveWork() == 0; });
    // StopApplication() stands first in the expression, so it runs even when the wait before it
    // failed. ReadCatalogue() below stands first for the same reason.
    ended = StopApplication() && ended;
    // The shutdown is lifted after the old application is gone and before the new one starts, so
    // neither sees the wrong state.
    platform::ResetShutdownForTesting();
    platform::RunLoop::Main().RunPending();

    // From here on Calls() and Codes() show the new application's calls alone.
    mainWindow_.Clear();
    StartApplication();
    return ReadCatalogue() && ended;
}

// --- The catalogue

bool HeadsetWorld::ReadCatalogue() {
    // Taken before the read starts: a read that finished quickly would otherwise be in the count
    // already, and the wait for a higher one would not end.
    const int before = service_->CompletedReads();
    // The read has its own thread because the main one must serve the run loop meanwhile. It holds
    // the service by its own shared pointer. A hold set by the test delays the thread's return, so
    // "told" and "ended" can be kept apart.
    auto read = std::async(std::launch::async, [service = service_, hold = holdTheReadsReturn_] {
        service->ReadDatabase(true);
        if (hold) hold();
    });
    const auto told = [&] { return service_->CompletedReads() > before; };
    const bool ended = platform::RunLoop::Main().RunUntil(told, options_.readPatience);
    const auto readEnded = [&] {
        return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The first and second failed wait let the loop go on, the third ends the program. Returning
    // instead would not help, as the destructor of the future from std::async waits for the
    // thread.
    const auto giveUpAfter = [](int waits) {
        if (waits < 3) return;
        std::fprintf(stderr, "The catalogue's read did not end within three times the patience\n");
        std::abort();
    };
    // A read that outlasted the patience may still wait for the main thread (its offer box), or for
    // program time (a failed read whose offer was accepted waits before it tells the failure): the wait
    // for it serves the main run loop and moves the clock while nothing else is at work, or neither
    // would ever end. Its own requests end by their time-outs; one that never ends uses the world and
    // cannot be left behind, so the test program ends.
    for (int waits = 1; !ended && !RunUntil([&] { return told() || readEnded(); }, std::chrono::minutes(10));
         ++waits)
        giveUpAfter(waits);
    // Once told, its thread only returns: the clock stays, or a headset plugged before the read would be
    // handled before the test's window is there to list it.
    for (int waits = 1; !ServeUntil(readEnded); ++waits)
        giveUpAfter(waits);
    // A read told only after the patience ran out counts as failed even if its models have arrived
    // by then, and so does one that leaves no device models.
    const bool succeeded = ended && !service_->DeviceModels().empty();
    // Firmware served before the catalogue was known gets its version now.
    if (succeeded) KnowWhatServedImagesRun();
    if (!succeeded) {
        // A request failed: the reader of the test's failure learns how far the read came.
        std::fprintf(stderr,
                     "HeadsetWorld: the catalogue's read failed after %zu requests reached the server\n",
                     server_->Requests().size());
    }
    return succeeded;
}

// The relation is written in two documents, so both are changed: the configuration that listed
// model 1 now lists 1 and 2, and the model that listed configurations 1 and 3 now lists 1, 2 and
// 3. The searched texts include line breaks and indentation, so reformatting a fixture fails the
// test in ChangedFixture(). The change counts from the next ReadCatalogue().
void HeadsetWorld::ShareTheUpdateMode() {
    const std::string prefix = world::kServicePrefix;
    server_->Route(prefix + "GetCoreConfigurationsDto",
                   {200, ChangedFixture("GetCoreConfigurationsDto",
                                        "\"ModeInt\": 2,\n   \"DeviceModelsIds\": [\n    1\n",
                                        "\"ModeInt\": 2,\n   \"DeviceModelsIds\": [\n    1,\n    2\n")});
    server_->Route(prefix + "GetDeviceModelsDto",
                   {200, ChangedFixture("GetDeviceModelsDto", "\"CoreConfigurationsIds\": [\n    1,\n    3\n",
                                        "\"CoreConfigurationsIds\": [\n    1,\n    2,\n    3\n")});
}

void HeadsetWorld::ServeFirmware(std::int64_t firmwareId, const std::vector<std::uint8_t>& dfu,
                                 const std::vector<std::uint8_t>& ef,
                                 const std::vector<std::uint8_t>& erase) {
    server_->Route(std::string(world::kServicePrefix) + "GetFirmwareDfuEFContentDto" + world::kDto + "/" +
                       std::to_string(firmwareId),
                   {200, FirmwareContentAnswer(dfu, ef, erase)});
    // The suffix is cut off because the flash is compared with the payload alone: a file of 1040
    // bytes is remembered by its first 1024. A shorter or empty file is served all the same, but
    // no version is known for it.
    if (dfu.size() >= 16)
        served_.emplace_back(firmwareId, std::vector<std::uint8_t>(dfu.begin(), dfu.end() - 16));
    // With the catalogue already read the version is found at once; otherwise the image waits in
    // served_ until ReadCatalogue() succeeds.
    KnowWhatServedImagesRun();
}

void HeadsetWorld::KnowWhatServedImagesRun() {
    // A served image runs its firmware's version once flashed, as one loaded does; the catalogue says which
    // that is once it is read.
    std::erase_if(served_, [&](const auto& each) {
        const auto firmware = CatalogueFirmware(each.first);
        // The image stays in the list until the catalogue gives its firmware a version. Once
        // handed on it is removed, so a later read does not add it a second time.
        if (!firmware || !firmware->VersionString) return false;
        firmwareEffects_->Add(each.second, *firmware->VersionString);
        return true;
    });
}

std::string HeadsetWorld::ChangedFixture(const std::string& name, const std::string& from,
                                         const std::string& to) {
    std::ifstream in(FixtureFolder() + "/" + name + ".json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The first occurrence alone is replaced, so `from` must be long enough to name the intended
    // place.
    const auto at = text.find(from);
    // A fixture that no longer holds `from` would be served unchanged, and the test would pass untested.
    if (at == std::string::npos) {
        ADD_FAILURE() << "the fixture " << name << " holds no \"" << from << "\"";
        return text;
    }
    text.replace(at, from.size(), to);
    return text;
}

void HeadsetWorld::ServeVariant(const std::string& operation, const std::string& file) {
    std::ifstream in(FixtureFolder() + "/" + file + ".json");
    // A missing file fails the test but does not stop it: the route is still set, with an empty
    // body.
    if (!in) ADD_FAILURE() << "no fixture " << file;
    server_->Route(std::string(world::kServicePrefix) + operation,
                   {200, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
}

// The file must hold at least the 16 bytes of the suffix; nothing here checks it, and for a
// shorter one the range would end before it begins.
std::vector<std::uint8_t> HeadsetWorld::PayloadOf(const std::vector<std::uint8_t>& file) {
    return {file.begin(), file.end() - 16};
}

std::vector<std::uint8_t> HeadsetWorld::FirmwareImage(std::size_t payloadSize, std::uint8_t seed) {
    // 0xFFFF as the product: the suffix fits the headset in run-time and in DFU mode.
    return MakeDfuImage(payloadSize, world::kVendorId, 0xFFFF, seed);
}

// Goes through the models' configurations and returns the first firmware with the id, or null, as
// before the catalogue is read. The result shares ownership with the model while pointing at the
// firmware, so holding it keeps the whole model alive and the raw pointer valid.
std::shared_ptr<Firmware> HeadsetWorld::CatalogueFirmware(std::int64_t firmwareId) const {
    for (const auto& model : service_->DeviceModels()) {
        if (!model || !model->CoreConfigurations) continue;
        for (const CoreConfiguration* core : *model->CoreConfigurations) {
            if (!core || !core->Firmwares) continue;
            for (Firmware* firmware : *core->Firmwares)
                if (firmware && firmware->FirmwareId == firmwareId) return {model, firmware};
        }
    }
    return nullptr;
}

std::shared_ptr<Firmware> HeadsetWorld::LoadFirmware(std::int64_t firmwareId,
                                                     const std::vector<std::uint8_t>& dfu,
                                                     const std::vector<std::uint8_t>& erase,
                                                     const std::vector<std::uint8_t>& ef) {
    auto firmware = CatalogueFirmware(firmwareId);
    if (!firmware) return nullptr;
    // Written into the catalogue's own object, so whoever uses this firmware afterwards sees the
    // files. The DFU file is replaced even by an empty one, whereas an empty erase or
    // external-flash file leaves the present one as it is.
    firmware->DFUFile.Set(dfu);
    if (!erase.empty()) firmware->EraseFile.Set(erase);
    // The external-flash file goes to the first entry; for a firmware without such an entry it is
    // dropped without a word.
    if (!ef.empty() && firmware->ExternalFlashFirmwareData && !firmware->ExternalFlashFirmwareData->empty() &&
        firmware->ExternalFlashFirmwareData->front())
        firmware->ExternalFlashFirmwareData->front()->EFFile.Set(ef);
    // Tells the headsets' side which version this payload is, so that a headset flashed with it
    // comes back with the matching store.
    if (dfu.size() >= 16 && firmware->VersionString)
        firmwareEffects_->Add(std::vector<std::uint8_t>(dfu.begin(), dfu.end() - 16),
                              *firmware->VersionString);
    return firmware;
}

// --- Headsets

sim::PsKeyStore HeadsetWorld::PsKeysFor(const HeadsetSpec& spec, std::size_t index) {
    sim::PsKeyStore keys;
    // Without an address in the spec, the first word carries the index: headset 0 gets 0x3456,
    // headset 1 gets 0x3457, and the other words are the same. So headsets of one world differ
    // without a test's doing.
    keys[sim::kPsKeyBdAddr] = spec.bluetoothAddress.value_or(
        std::vector<std::uint16_t>{static_cast<std::uint16_t>(0x3456 + index), 0x0012, 0x005B, 0x0002});
    keys[sim::kPsKeyDeviceName] = sim::NameWords(spec.friendlyName);
    keys[world::kMultipointKey] = {0x0001};
    keys[world::kA2dpKey] = {0x0000};
    keys[world::kButtonKey] = {0x0002};
    keys[world::kVoicePromptsKey] = {0x0001};
    // The spec's keys replace the defaults set above, and the erased keys go last: a key that
    // stands in both lists is missing from the store.
    for (const auto& [key, words] : spec.psKeys)
        keys[key] = words;
    for (std::uint16_t key : spec.erase)
        keys.erase(key);
    return keys;
}

std::vector<HeadsetWorld::Bccmd> HeadsetWorld::BccmdRequests(const sim::SimulatedHeadset& headset) {
    // HCI command 0xFC00 with one whole BCCMD message: type, length, sequence, variable, status, key.
    const auto word = [](const std::vector<std::uint8_t>& bytes, std::size_t at) {
        // Little-endian: the bytes 0x34 0x12 give 0x1234. The caller has to make sure that at + 1
        // is inside the message.
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    std::vector<Bccmd> requests;
    for (const auto& request : headset.Requests(sim::Operation::HciCommand)) {
        const auto& bytes = request.dataOut;
        // The command is little-endian, so 0xFC00 arrives as 0x00 0xFC. The last word read starts
        // at byte 14 and needs byte 15, hence the least size of 16. Other commands and shorter
        // ones are passed over, not reported.
        if (bytes.size() < 16 || bytes[0] != 0x00 || bytes[1] != 0xFC) continue;
        requests.push_back({word(bytes, 4) == sim::kBccmdSetRequest, word(bytes, 10), word(bytes, 14)});
    }
    return requests;
}

// In the order of the requests, and a key written twice is there twice. These are the writes asked
// for; the headset's answer to them is not looked at.
std::vector<std::uint16_t> HeadsetWorld::PsKeysWritten(const sim::SimulatedHeadset& headset) {
    std::vector<std::uint16_t> keys;
    for (const auto& request : BccmdRequests(headset))
        if (request.set && request.variable == sim::kVarPs) keys.push_back(request.key);
    return keys;
}

std::shared_ptr<sim::SimulatedHeadset> HeadsetWorld::Plug(HeadsetSpec spec) {
    // Behind hubs of 15 ports: a location id holds a port number per nibble.
    const auto n = plugged_.size();
    // The index gives the hub and the port on it: headset 0 goes to 1.1, headset 14 to 1.15 and
    // headset 15 to 2.1. No port number passes 15, the most a nibble holds.
    return PlugAt(std::move(spec),
                  {static_cast<std::uint8_t>(1 + n / 15), static_cast<std::uint8_t>(1 + n % 15)});
}

// Nothing here unplugs the other headset, so the test has to do it first. Its entry keeps its
// ports, and from then on LocationOf() gives the same location for both, as for one device put in
// another's place.
std::shared_ptr<sim::SimulatedHeadset> HeadsetWorld::PlugIntoPortOf(const sim::SimulatedHeadset& other,
                                                                    HeadsetSpec spec) {
    std::vector<std::uint8_t> ports;
    for (const auto& each : plugged_)
        if (each.headset.get() == &other) ports = each.ports;
    return PlugAt(std::move(spec), ports);
}

std::shared_ptr<sim::SimulatedHeadset> HeadsetWorld::PlugAt(HeadsetSpec spec,
                                                            std::vector<std::uint8_t> ports) {
    sim::HeadsetConfig config;
    config.vendorId = world::kVendorId;
    config.runTimeProductId = world::kRunTimeProductId;
    config.dfuProductId = world::kDfuProductId;
    // Numbered by the order of plugging, from 1. RecordOfAnUpdateOf() relies on the serial number
    // that the first headset gets.
    config.serialNumber = "00000000000" + std::to_string(plugged_.size() + 1);
    config.latencies = options_.latencies;
    config.psKeys = PsKeysFor(spec, plugged_.size());
    if (!spec.hid) config.editRunTimeLayout = sim::AudioInsteadOfHid;
    // The edit comes last before the headset is created, so it can override any setting above, the
    // identifiers and the PS store included.
    if (spec.edit) spec.edit(config);
    auto headset = sim::SimulatedHeadset::Create(std::move(config));
    std::shared_ptr<sim::HeadsetHidFunction> hid;
    if (spec.hid) {
        hid = std::make_shared<sim::HeadsetHidFunction>();
        headset->SetHidFunction(hid);
    }
    bus_->Plug(headset, ports);
    // Before the push_back, as the size is then this headset's own index, the same one PsKeysFor()
    // was given above.
    firmwareEffects_->Watch(headset, plugged_.size());
    plugged_.push_back({headset, ports, hid});
    // On return the kernel kit has dealt with the arrival. The application has not necessarily:
    // that takes a served run loop and time, as in WaitListed().
    registry_->WaitQuiet(kPatience);
    return headset;
}

std::vector<std::shared_ptr<sim::SimulatedHeadset>> HeadsetWorld::Headsets() const {
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets;
    for (const auto& each : plugged_)
        headsets.push_back(each.headset);
    return headsets;
}

std::shared_ptr<sim::SimulatedHeadset> HeadsetWorld::Headset(std::size_t index) const {
    // An index past the end gives null and does not fail.
    return index < plugged_.size() ? plugged_[index].headset : nullptr;
}

std::shared_ptr<sim::HeadsetHidFunction> HeadsetWorld::HidFunction(
    const sim::SimulatedHeadset& headset) const {
    // Null means either a headset plugged without HID or one this world did not plug.
    for (const auto& each : plugged_)
        if (each.headset.get() == &headset) return each.hid;
    return nullptr;
}

void HeadsetWorld::Unplug(const std::shared_ptr<sim::SimulatedHeadset>& headset) {
    // The entry stays in plugged_ with its ports, so Replug() can find the port again and
    // LocationOf() still answers for a headset that is away.
    bus_->Unplug(headset);
    registry_->WaitQuiet(kPatience);
}

void HeadsetWorld::HoldDepartures() { usbHost_->HoldDepartures(); }

void HeadsetWorld::TellDepartures() { usbHost_->TellDepartures(); }

void HeadsetWorld::Replug(const std::shared_ptr<sim::SimulatedHeadset>& headset) {
    // The port last recorded for the headset, which PlugElsewhere() and Swap() change. The headset
    // must be off the bus.
    std::vector<std::uint8_t> ports;
    for (const auto& each : plugged_)
        if (each.headset == headset) ports = each.ports;
    bus_->Plug(headset, ports);
    registry_->WaitQuiet(kPatience);
}

void HeadsetWorld::PlugElsewhere(const std::shared_ptr<sim::SimulatedHeadset>& headset) {
    const auto taken = [&](const std::vector<std::uint8_t>& ports) {
        return std::any_of(plugged_.begin(), plugged_.end(),
                           [&](const Plugged& each) { return each.ports == ports; });
    };
    std::vector<std::uint8_t> ports;
    // Starts at the next free number and goes on while a port is recorded for some headset,
    // present or not. With headsets at 1.1, 1.2 and 1.3 the first try is 1.4, and if an earlier
    // move took that, 1.5.
    for (std::size_t n = plugged_.size(); ports.empty() || taken(ports); ++n)
        ports = {static_cast<std::uint8_t>(1 + n / 15), static_cast<std::uint8_t>(1 + n % 15)};
    // Recorded before plugging, so LocationOf() follows the move. A port held by HoldThePort()
    // keeps the old location.
    for (auto& each : plugged_)
        if (each.headset == headset) each.ports = ports;
    bus_->Plug(headset, ports);
    registry_->WaitQuiet(kPatience);
}

void HeadsetWorld::Swap(const std::shared_ptr<sim::SimulatedHeadset>& a,
                        const std::shared_ptr<sim::SimulatedHeadset>& b) {
    Plugged* first = nullptr;
    Plugged* second = nullptr;
    for (auto& each : plugged_) {
        if (each.headset == a) first = &each;
        if (each.headset == b) second = &each;
    }
    // Checked before anything is unplugged, so a wrong call leaves the bus as it was.
    if (!first || !second) {
        ADD_FAILURE() << "Swap(): a headset the world did not plug";
        return;
    }
    // Both leave before either returns, because each needs the port the other is in. The wait lets
    // both departures be dealt with before the arrivals, and the ports are swapped in the records
    // too, so LocationOf() stays right.
    bus_->Unplug(a);
    bus_->Unplug(b);
    registry_->WaitQuiet(kPatience);
    std::swap(first->ports, second->ports);
    bus_->Plug(a, first->ports);
    bus_->Plug(b, second->ports);
    registry_->WaitQuiet(kPatience);
}

void HeadsetWorld::ReEnumerate(const std::shared_ptr<sim::SimulatedHeadset>& headset) {
    headset->PowerCycle();
    registry_->WaitQuiet(kPatience);
}

void HeadsetWorld::Fault(const std::shared_ptr<sim::SimulatedHeadset>& headset, sim::Fault fault) {
    headset->InjectFault(std::move(fault));
}

// --- Time

bool HeadsetWorld::Idle() const { return Busy().empty(); }

// Names the first thing found that must happen before time may pass, or returns an empty text when
// the clock can move. RunClockUntil() asks it before each step, and the text is what a failed wait
// prints.
std::string HeadsetWorld::Busy() const {
    // Work queued or under way that does not wait on the clock itself would see time pass it never had.
    if (auto holding = activity_->Holding(clock_->Now()); !holding.empty()) return holding;
    // A request waits on the network, not on the clock.
    if (service_->ActiveWork() > 0) return "a service request is under way";
    // A wait of zero only asks whether the kernel kit is quiet; it does not hold up the caller.
    if (!registry_->WaitQuiet(platform::Duration::zero())) return "the kernel kit is at work";
    // A deadline that has passed is being handled on another thread: its outcome comes first.
    const auto now = clock_->Now();
    for (const auto& record : DeviceManager_objc::DeviceProperties()) {
        // A window whose timer has fired (or is not armed yet) is closing (opening).
        const auto deadline = record->HandleDeviceTimerDeadline();
        if (!deadline) return "a device record's window is not armed: " + record->ProductName().value_or("?");
        // A deadline equal to the present time counts as passed: with a window that ends at 500 ms
        // and the clock at 500 ms, the clock stays until the window has been dealt with.
        if (*deadline <= now)
            return "a device record's window has ended: " + record->ProductName().value_or("?");
    }
    // An entry without a disconnect timer has no deadline and holds nothing up.
    for (const auto& entry : manager_->ZyrDevices())
        if (const auto deadline = entry->DisconnectDeadline(); deadline && *deadline <= now)
            return "a disconnect timer has fired";
    return {};
}

bool HeadsetWorld::RunUntil(const std::function<bool()>& done, platform::Duration limit) {
    return RunClockUntil(kStep, done, limit);
}

// Called on the main thread, whose run loop it serves before each look at `done`. True once `done`
// holds; false when `limit` has passed or, with the fake clock, when the world has stood still for
// kPatience of real time.
bool HeadsetWorld::RunClockUntil(platform::Duration step, const std::function<bool()>& done,
                                 platform::Duration limit) {
    if (options_.realTime) {
        // The thread sleeps until the main run loop has work; `done` may also turn true on another
        // thread without a word to the loop, so it is looked at again after a while all the same.
        constexpr platform::Duration kLookAgain = 10ms;
        const auto until = std::chrono::steady_clock::now() + limit;
        auto& main = platform::RunLoop::Main();
        const auto started = ThreadCpu();
        platform::Duration served{};
        bool met = false;
        while (true) {
            const auto before = ThreadCpu();
            main.RunPending();
            served += ThreadCpu() - before;
            if (done()) {
                met = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now > until) break;
            main.WaitForWork(std::min(until, now + kLookAgain));
        }
        // The CPU time of this thread in the loop less what the served work took. With 30 ms used
        // and 25 ms of it in RunPending(), 5 ms are added.
        watchingCpu_ += ThreadCpu() - started - served;
        return met;
    }
    const auto until = clock_->Now() + limit;
    // Given up on only when the world stands still that long: on a loaded machine a long flow may take
    // minutes to move through its simulated seconds, which `limit` bounds.
    auto giveUp = std::chrono::steady_clock::now() + kPatience;
    auto& main = platform::RunLoop::Main();
    while (true) {
        main.RunPending();
        // Looked at before either way of giving up, so a condition met in the last step still
        // counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > giveUp) {
            // What kept the world from moving its clock, for the failure's reader.
            std::fprintf(stderr, "HeadsetWorld: gave up waiting; busy: %s\n", Busy().c_str());
            PrintStacksOf(activity_->AtWork(clock_->Now()));
            return false;
        }
        if (Idle()) {
            const auto now = clock_->Now();
            // With a limit of 200 ms and steps of 50 ms, `done` is asked at 0, 50, 100, 150 and
            // 200 ms before the answer is false. A step is not cut to fit: a limit of 120 ms ends
            // at 150 ms.
            if (now >= until) return false;
            // A step longer than the world's own is taken only once a thread waits for exactly that
            // step: the loop that waits a step at a time is never given time it did not ask for.
            if (step == kStep || clock_->HasWaiterUntil(now + step)) {
                // Before the advance, as a window that ends within the step would otherwise fire
                // as soon as the clock moved.
                KeepTheHeldPortsSettling(now + step);
                clock_->Advance(step);
                // Each step starts the patience anew, so it bounds one standstill and not the
                // whole wait.
                giveUp = std::chrono::steady_clock::now() + kPatience;
            }
        }
        // A short real sleep lets the other threads work between two looks and keeps this loop
        // from taking a whole processor.
        std::this_thread::sleep_for(50us);
    }
}

void HeadsetWorld::RunFor(platform::Duration duration) {
    // In real time the duration is measured on the steady clock, since clock_ is not the one
    // installed then.
    if (options_.realTime) {
        const auto until = std::chrono::steady_clock::now() + duration;
        RunUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration + kStep);
        return;
    }
    const auto until = clock_->Now() + duration;
    RunUntil([&] { return clock_->Now() >= until; }, duration + kStep);
}

// Serves the main run loop for at most kPatience and leaves the fake clock alone, so `done` must
// not depend on simulated time passing. It suits endings, where a moving clock would set off
// timers.
bool HeadsetWorld::ServeUntil(const std::function<bool()>& done) {
    if (platform::RunLoop::Main().RunUntil(done,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)))
        return true;
    std::fprintf(stderr, "HeadsetWorld: gave up serving; busy: %s\n", Busy().c_str());
    return false;
}

// --- Observations

std::vector<std::shared_ptr<ZyrDevice>> HeadsetWorld::Devices() const { return manager_->ZyrDevices(); }

std::int32_t HeadsetWorld::LocationOf(const sim::SimulatedHeadset& headset) const {
    std::vector<std::uint8_t> ports;
    for (const auto& each : plugged_)
        if (each.headset.get() == &headset) ports = each.ports;
    // Zero stands for a headset this world did not plug. The location is worked out from the
    // recorded ports, so a headset that is unplugged still has one.
    if (ports.empty()) return 0;
    return static_cast<std::int32_t>(platform::kernel::UsbLocationId(bus_->Number(), ports));
}

std::shared_ptr<ZyrDevice> HeadsetWorld::DeviceOf(const sim::SimulatedHeadset& headset) const {
    const auto location = LocationOf(headset);
    if (location == 0) return nullptr;
    // The match is by location, not by serial number: the entry found is the one listed for the
    // port the headset is recorded in. Entries without a device or a record are passed over.
    for (const auto& entry : Devices()) {
        const auto device = entry->SimpDevice();
        const auto record = device ? device->DeviceProperties() : nullptr;
        if (record && record->LocationId() == location) return entry;
    }
    return nullptr;
}

bool HeadsetWorld::PassEnded() const { return Idle(); }

// Without the socket there is no server to ask, and the answer is 0, as in HeldPorts().
std::size_t HeadsetWorld::OpensHeldAway() const {
    return socketServer_ ? socketServer_->GetCounts().heldAway : 0;
}

std::size_t HeadsetWorld::HeldPorts() const { return socketServer_ ? socketServer_->HeldPorts() : 0; }

bool HeadsetWorld::UnplugSettling(const sim::SimulatedHeadset& headset) const {
    const auto location = LocationOf(headset);
    for (const auto& record : DeviceManager_objc::DeviceProperties()) {
        // True while a record at the headset's location has a USB removal among its connect types,
        // that is, an unplugging the application has noted there.
        const auto types = record->ConnectTypes();
        if (location != 0 && record->LocationId() == location &&
            std::find(types.begin(), types.end(), kConnectTypeUsbRemoval) != types.end())
            return true;
    }
    return false;
}

bool HeadsetWorld::SettleIntoTheEventQueue(const sim::SimulatedHeadset& headset) {
    const auto location = LocationOf(headset);
    std::optional<platform::TimePoint> deadline;
    for (const auto& record : DeviceManager_objc::DeviceProperties())
        if (record->LocationId() == location) deadline = record->HandleDeviceTimerDeadline();
    // No record at that location, or one whose timer is not armed, leaves nothing to settle.
    if (!deadline) return false;
    // Moves the clock to the deadline in one go, not in kStep steps: a window with 500 ms left
    // ends by one advance of 500 ms. The held ports are not extended on this way. A deadline
    // already past moves nothing.
    if (*deadline > clock_->Now()) clock_->Advance(*deadline - clock_->Now());
    return Eventually([&] {
        const auto queued = manager_->Events().EventList();
        return std::any_of(queued.begin(), queued.end(), [&](const auto& event) {
            return event->Properties && event->Properties->LocationId() == location;
        });
    });
}

// Keeps the location as it is now, so the hold stays with the port when the headset moves. The
// headset's address serves for comparison and is not followed. A headset the world did not plug is
// not held.
void HeadsetWorld::HoldThePort(const sim::SimulatedHeadset& headset) {
    if (const auto location = LocationOf(headset); location != 0) heldPorts_.push_back({&headset, location});
}

bool HeadsetWorld::AnnounceTheHeldPort(const sim::SimulatedHeadset& headset) {
    // The port held where the headset was then, wherever it is now.
    const auto held = std::find_if(heldPorts_.begin(), heldPorts_.end(),
                                   [&](const auto& each) { return each.first == &headset; });
    // A headset whose port was not held is announced at its present location.
    const auto location = held != heldPorts_.end() ? held->second : LocationOf(headset);
    // By location, so any other hold on the same port ends as well. Dropped before the
    // announcement, or the next clock step could extend the window again.
    std::erase_if(heldPorts_, [&](const auto& each) { return each.second == location; });
    const auto record = DeviceManager_objc::FindDevicePropertiesByLocationId(location);
    if (!record || location == 0) return false;
    // The window's end is run here, on the calling thread, without waiting for its deadline.
    record->HandleDeviceTimer_Elapsed();
    return true;
}

// `next` is the time the clock is about to take. With the clock at 450 ms and a step of 50 ms, a
// held window that ends at 500 ms is extended now; one that ends at 510 ms waits for the next
// step.
void HeadsetWorld::KeepTheHeldPortsSettling(platform::TimePoint next) {
    // Under the listener's lock: the listener's own events extend a window under it too.
    std::lock_guard guard(DeviceManager_objc::ListenerLock());
    for (const auto& held : heldPorts_) {
        const auto record = DeviceManager_objc::FindDevicePropertiesByLocationId(held.second);
        const auto deadline = record ? record->HandleDeviceTimerDeadline() : std::nullopt;
        // As a further event of its device would: the window now ends on this thread's loop, the main one.
        if (deadline && *deadline <= next) record->ContinueHandleDeviceTimer();
    }
}

// The number must match exactly: more devices than `count` keep it waiting until the limit, just
// as fewer do.
bool HeadsetWorld::WaitListed(std::size_t count) {
    // Until the pass that listed them has ended: what it does after listing (the main window's
    // callback, the firmware checks) is done by then.
    return RunUntil([&] { return Devices().size() == count && PassEnded(); });
}

}  // namespace testsupport
