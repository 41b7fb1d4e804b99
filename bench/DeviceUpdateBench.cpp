// A whole 1 MiB firmware update through the device core, as the application runs it: the listed
// headset's update session (the one the main window starts) with its steps started through
// SimpleDevice, each re-attachment handled by the device manager and the listener, the images checked before
// flashing, the native steps through the instance walk, the user client, the driver and a simulated headset
// with a full-speed headset's latencies; in process, and through the driver host's socket as deployed.
// Everything runs on the real clock.
//
// The update waits for two things on purpose: what the headset asks for (its control transfers,
// the busy time after each block, the manifestation, its absences from the bus while it
// re-enumerates; the headset sums them as its latencies ask them), and what the steps wait by design
// (progress ticks, the settle times of reconfigure and download, the reset and return waits of
// verify: about 48 s). The headset's two absences from the bus (after the reconfigure and after the
// verify reset) begin with the wait the step keeps after the request that makes it leave; the
// headset is told that wait (SetHostSettle) and counts only what of an absence lasts beyond it, so
// that each stretch of time is counted once. wall_over_waits is the update's wall time over the sum
// of the two: 1.00 is a host that adds nothing at all, and less than that is a fault of the count.
//
// The program's CPU (program_cpu_s) is the process's less the harness's (harness_cpu_s: the world's
// watching for the update's end, apart from the main run loop's tasks it serves). Beside the ratios,
// and not taken out of them, what a busy machine adds to the wall time, measured in the run:
// slept_waits_s is the headset's own waits as long as they lasted here (headset_late_wakeups_s the
// difference; an absence's lateness within the step's own wait is not counted);
// ready_wait_s is the time the process's threads were ready to run without a CPU, summed over them
// (so it may count waits off the update's path). A ratio less either could show a host faster than
// the waits it was given.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/HarnessCpu.h"

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "native/DFULoader.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr std::size_t kPayloadSize = 1024 * 1024;

// The waits the three steps of a one-step update keep by design, with the loader's pacing: each
// step's progress ticks and settle times as the steps take them.
double MandatedWaitSeconds(std::size_t payloadSize) {
    const auto pacing = DFULoader::GetPacing();
    const auto seconds = [](platform::Duration duration) {
        return std::chrono::duration<double>(duration).count();
    };
    // The download's percent climbs one for every (payload / 102300 + 1) blocks; the ticks take it
    // from there to 98.
    const std::size_t blocks = (payloadSize + DFULoader::kBlockSize - 1) / DFULoader::kBlockSize;
    const std::size_t blocksPerTick = payloadSize / 102300;
    int percent = 0;
    std::size_t sinceTick = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
        if (sinceTick == blocksPerTick) {
            ++percent;
            sinceTick = 0;
        } else {
            ++sinceTick;
        }
    }
    const int downloadTicks = percent <= 97 ? 98 - percent + 1 : 0;
    const double reconfigure = 98 * seconds(pacing.tick) + 2 * seconds(pacing.settle);
    const double download = downloadTicks * seconds(pacing.tick) + 3 * seconds(pacing.settle);
    const double verify =
        98 * seconds(pacing.tick) + seconds(pacing.verifyReset) + seconds(pacing.verifyReturn);
    return reconfigure + download + verify;
}

void BM_WholeUpdateThroughTheDeviceCore(benchmark::State& state, bool throughSocket) {
    WorldOptions options;
    options.RealTime().Latencies(sim::Latencies::Realistic());
    if (throughSocket) options.ThroughSocket();
    HeadsetWorld world(1, options);
    if (std::getenv("CORVANE_WORLD_LOG") == nullptr) Logger::setLogLevel(LogLevels::Info);
    if (!world.WaitListed(1)) {
        state.SkipWithError("the headset was not listed");
        return;
    }
    // The update alone: no backup of the headset's keys before it.
    GlobalInfo::SharedInstance().SetBackupOption(UserYesNoChoice::No);
    const auto headset = world.Headset(0);
    // The shorter of the two waits that follow a request that makes the headset leave.
    const auto pacing = DFULoader::GetPacing();
    headset->SetHostSettle(std::min(pacing.settle, pacing.verifyReset));
    const auto entry = world.Devices().front();
    const auto file = HeadsetWorld::FirmwareImage(kPayloadSize, 9);
    const auto firmware = world.LoadFirmware(3, file);

    bench::HarnessCpu cpu;
    bench::ReadyWait ready;
    double wall = 0;
    double deviceWaits = 0;
    double sleptWaits = 0;
    for (auto _ : state) {
        entry->SimpDevice()->SetCurrentFirmware(firmware);
        headset->ClearDeviceWaits();
        UpdateWatch watch(world, entry);
        const auto watchedBefore = world.WatchingCpu();
        cpu.Start();
        ready.Start();
        const auto started = std::chrono::steady_clock::now();
        watch.Session()->Start();
        const bool updated = watch.Run(300s) == UpdateOutcome::Succeeded;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ready.Stop();
        cpu.Stop();
        cpu.AddHarness(std::chrono::duration<double>(world.WatchingCpu() - watchedBefore).count());
        if (!updated) {
            state.SkipWithError("the update failed");
            return;
        }
        deviceWaits += std::chrono::duration<double>(headset->DeviceWaits()).count();
        sleptWaits += std::chrono::duration<double>(headset->SleptDeviceWaits()).count();
        const std::vector<std::uint8_t> payload(file.begin(), file.end() - 16);
        if (headset->Firmware() != payload) {
            state.SkipWithError("the image in flash is not the one sent");
            return;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    const double mandated = MandatedWaitSeconds(kPayloadSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
    state.counters["wall_s"] = wall / iterations;
    state.counters["device_waits_s"] = deviceWaits / iterations;
    state.counters["slept_waits_s"] = sleptWaits / iterations;
    state.counters["headset_late_wakeups_s"] = (sleptWaits - deviceWaits) / iterations;
    state.counters["mandated_waits_s"] = mandated;
    const double waits = deviceWaits + mandated * iterations;
    state.counters["wall_over_waits"] = wall / waits;
    cpu.Report(state);
    ready.Report(state);
    char text[112];
    std::snprintf(text, sizeof text,
                  "wall %.2f%% over the waits; beside it, of the waits: the headset's late wake-ups %.2f%%",
                  (wall / waits - 1) * 100, (sleptWaits - deviceWaits) / waits * 100);
    std::string label = text;
    if (bench::ReadyWait::Available()) {
        std::snprintf(text, sizeof text, ", threads ready without a CPU %.2f%%",
                      ready.Seconds() / waits * 100);
        label += text;
    }
    state.SetLabel(label);
}

BENCHMARK_CAPTURE(BM_WholeUpdateThroughTheDeviceCore, InProcess, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WholeUpdateThroughTheDeviceCore, ThroughSocket, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
