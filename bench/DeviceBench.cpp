// Host cost of identifying attached headsets: from the arrival notification to a listed, identified
// device, through the device manager, its driver gate (one look at the driver host for the headsets that
// arrive together, answered off the event pass), the PS-key agent, the in-process driver and a
// zero-latency simulated headset. The waits the device core keeps on purpose (the listener's 2 s debounce
// and the event queue's 1 s pass timer) are left out: the notifications are posted directly and the queue
// is drained at once; the time runs until every headset is listed. Reported per headset for 1, 8 and 32
// headsets attached at once; it should stay flat (the work grows linearly).

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/Enumerations.h"
#include "foundation/Logger.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/WorldActivity.h"

namespace {

using testsupport::HeadsetWorld;

// Far longer than a listing takes: a headset not listed by then is not identified.
constexpr std::chrono::seconds kListingPatience{60};

// What the device manager tells the main window of each headset it lists, heard by the benchmark: a wait
// for the list ends with the listing that completes it, not with a look now and then.
class Listings {
  public:
    explicit Listings(DeviceManager& manager) : manager_(manager) {
        manager_.SetVCDeviceChangedFunc([this](ReturnCode code, const std::shared_ptr<ZyrDevice>&) {
            if (code != ReturnCode::Connect) return;
            // Taken so that a waiter that has just found the list short is waiting by the time it is told.
            std::lock_guard guard(mutex_);
            listed_.notify_all();
        });
    }
    ~Listings() { manager_.SetVCDeviceChangedFunc(nullptr); }
    Listings(const Listings&) = delete;
    Listings& operator=(const Listings&) = delete;

    // Until `count` headsets are listed; false when `until` came first.
    bool WaitListed(std::size_t count, std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        return listed_.wait_until(lock, until, [&] { return manager_.ZyrDevices().size() >= count; });
    }

  private:
    DeviceManager& manager_;
    std::mutex mutex_;
    std::condition_variable listed_;
};

void BM_ArrivalToIdentifiedDevice(benchmark::State& state) {
    const auto headsets = static_cast<int>(state.range(0));
    HeadsetWorld world(headsets, testsupport::WorldOptions().NoMainWindow());
    // The listener's own announcements would race ours: the benchmark is the only source of arrivals.
    DeviceManager_objc::StopListening();
    if (std::getenv("CORVANE_WORLD_LOG") == nullptr) Logger::setLogLevel(LogLevels::Info);
    auto& manager = world.Manager();
    manager.Events().Stop();

    std::vector<std::shared_ptr<DevicePropertiesClass>> records;
    for (const auto& headset : world.Headsets())
        records.push_back(std::make_shared<DevicePropertiesClass>(
            headset->VendorId(), headset->ProductId(), headset->ProductString(), headset->EntryPath(),
            kDeviceTypeUsb, nullptr, static_cast<std::int32_t>(headset->LocationId()), std::nullopt));

    for (const auto& record : records)
        if (record->DevicePath().value_or("").empty()) state.SkipWithError("a headset is not on the bus");
    Listings listings(manager);
    // The arrivals are queued from the global queue: each task there that ends is a change to look again at.
    const auto& activity = testsupport::ThreadActivity::Process();
    bool identified = true;
    for (auto _ : state) {
        for (const auto& record : records)
            platform::NotificationCenter::Default().Post("DeviceArrivalNotification", {{"device", record}});
        const auto deadline = std::chrono::steady_clock::now() + kListingPatience;
        // The event pass: every queued event, oldest first.
        auto& events = manager.Events();
        std::size_t handled = 0;
        while (handled < records.size()) {
            const auto seen = activity->Version();
            const auto queued = events.EventList();
            if (queued.empty()) {
                if (!activity->WaitForChange(seen, deadline)) break;
                continue;
            }
            manager.OnDeviceChanged(queued.front());
            events.RemoveEvent(queued.front()->Id);
            ++handled;
        }
        // The gate answers off the pass: a headset is identified once it is listed.
        if (handled < records.size() || !listings.WaitListed(records.size(), deadline)) {
            state.SkipWithError("the headsets were not listed within the patience");
            break;
        }
        state.PauseTiming();
        const auto listed = manager.ZyrDevices();
        identified = identified && listed.size() == records.size();
        for (const auto& entry : listed) {
            identified = identified && !entry->SimpDevice()->Name().empty();
            manager.RemoveZyrDevice(entry);
        }
        state.ResumeTiming();
    }
    if (!identified) state.SkipWithError("a headset was not identified");
    const double perHeadset = static_cast<double>(state.iterations()) * headsets;
    state.counters["per_headset"] =
        benchmark::Counter(perHeadset, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<std::int64_t>(perHeadset));
}

BENCHMARK(BM_ArrivalToIdentifiedDevice)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
