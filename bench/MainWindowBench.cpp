// The main window's device table with 64 simulated headsets listed by the device core (headset test
// world, zero device latencies, offscreen): the main thread's time to add them all to the table, each
// arrival as the device manager reports it, and to show one update's progress with one table refresh
// per progress step. The GUI event loop is blocked while the main thread runs one pass of queued work;
// the longest such pass is reported as max_blocked_ms (for the additions: one arrival handled with
// everything it queued; for the progress: one report with its refresh).

#include <benchmark/benchmark.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bench/BenchMain.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/Logger.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/Places.h"
#include "tests/support/HeadsetWorld.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/ViewController.h"

namespace {

using testsupport::HeadsetWorld;
using Clock = std::chrono::steady_clock;
constexpr int kHeadsets = 64;

// Serves the main run loop until nothing is left to do; returns the longest pass.
double ServeMainLoop(double& busy) {
    double longest = 0;
    for (;;) {
        const auto start = Clock::now();
        const std::size_t ran = platform::RunLoop::Main().RunPending();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (ran == 0) return longest;
        busy += seconds;
        longest = std::max(longest, seconds);
    }
}

struct ListedWorld {
    ListedWorld() : world(kHeadsets, testsupport::WorldOptions().NoMainWindow()) {
        if (std::getenv("CORVANE_WORLD_LOG") == nullptr) Logger::setLogLevel(LogLevels::Info);
        listed = world.WaitListed(kHeadsets);
    }
    HeadsetWorld world;
    bool listed = false;
};

void BM_AddHeadsetsToTheTable(benchmark::State& state) {
    ListedWorld listed;
    if (!listed.listed) return state.SkipWithError("the world did not list its headsets");
    const auto entries = listed.world.Devices();
    double longest = 0;
    double total = 0;
    bool complete = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = ViewController::Create();
        double busy = 0;
        ServeMainLoop(busy);
        busy = 0;
        state.ResumeTiming();
        const auto start = Clock::now();
        // One report after the other, as the device manager's pass makes them.
        for (const auto& entry : entries) {
            controller->DeviceChanged(ReturnCode::Connect, entry);
            longest = std::max(longest, ServeMainLoop(busy));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        state.PauseTiming();
        complete = complete && controller->Devices().size() == entries.size();
        controller.reset();
        state.ResumeTiming();
    }
    if (!complete) state.SkipWithError("not every headset was listed");
    state.counters["max_blocked_ms"] = longest * 1000;
    state.counters["per_headset_ms"] = total * 1000 / (static_cast<double>(state.iterations()) * kHeadsets);
}
BENCHMARK(BM_AddHeadsetsToTheTable)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_ProgressStepsOfOneUpdate(benchmark::State& state) {
    ListedWorld listed;
    if (!listed.listed) return state.SkipWithError("the world did not list its headsets");
    auto controller = ViewController::Create();
    for (const auto& entry : listed.world.Devices())
        controller->DeviceChanged(ReturnCode::Connect, entry);
    double busy = 0;
    ServeMainLoop(busy);
    if (controller->Devices().size() != kHeadsets) return state.SkipWithError("not every headset was listed");
    // The first headset downloads its firmware: its reports reach the window as the DFU engine's do.
    controller->SelectRow(0);
    ServeMainLoop(busy);
    const auto updating = controller->Devices()[0]->Device;
    updating->SimpDevice()->SetDeviceState(GlobalState::Downloading);
    controller->SetUpdatingDevice(updating);
    controller->FillFormDevice(controller->Devices()[0]);
    ServeMainLoop(busy);

    double longest = 0;
    double total = 0;
    int steps = 0;
    for (auto _ : state) {
        busy = 0;
        const auto start = Clock::now();
        for (int percent = 0; percent < 98; ++percent) {
            platform::NotificationCenter::Default().Post("UpgradeStatusNotification",
                                                         {{"state", std::string("1")},
                                                          {"event", std::string("1")},
                                                          {"percent", std::to_string(percent)}});
            controller->ReloadTablePreserverFocus();
            longest = std::max(longest, ServeMainLoop(busy));
            ++steps;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["max_blocked_ms"] = longest * 1000;
    state.counters["per_step_ms"] = steps == 0 ? 0.0 : total * 1000 / steps;
    controller.reset();
}
BENCHMARK(BM_ProgressStepsOfOneUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    QApplication application(argc, argv);
    return RunBenchmarks(argc, argv);
}
