// A whole firmware update of a 1 MiB image as the application runs it (reconfigure, download,
// verify, each through the instance walk, the user client, the driver and the simulated headset),
// against a headset that answers at once and against one with a full-speed headset's latencies, in
// process and through the driver host's socket as deployed.
//
// The steps' fixed waits (progress ticks, settle times: about 48 s per update) are set to zero: they
// are the same in every run and would hide the rest. What is left to wait for is what the headset
// asks for: its control transfers, the poll time-outs of its status answers (the busy time after
// each block, the manifestation), its absences from the bus while it re-enumerates. The headset sums
// those waits as its latencies ask them (device_waits_s); wall_over_waits is the update's wall time
// over that sum, so 1.00 is a host that waits exactly what the headset asks and costs nothing else.
//
// The program's CPU is the process's less the harness's (its waiting for the headset's return,
// harness_cpu_s): the update's threads (the steps, the driver, the kernel kit's work loop, the
// socket's server, the simulated headset itself).
//
// Beside the ratio, and not taken out of it, what a machine busy with other work adds to the wall
// time: slept_waits_s is the headset's own waits as long as they lasted here (sleeps and absences
// end when the machine wakes them, late on a busy one), headset_late_wakeups_s the difference, both
// measured in the run; ready_wait_s is the time the process's threads were ready to run without a
// CPU, summed over the threads, so it may count waits that lay off the update's path. Neither is
// subtracted from the ratio: a ratio less them could show a host faster than the waits it was given.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/HarnessCpu.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "native/CRC.h"
#include "native/DFULoader.h"
#include "native/DriverConnection.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/UserClientServer.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

constexpr std::size_t kPayloadSize = 1024 * 1024;

std::vector<std::uint8_t> DfuFile() {
    std::vector<std::uint8_t> file(kPayloadSize);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
    // bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength, then the CRC
    const std::uint8_t kSuffix[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x0A, 0x00, 0x01, 'U', 'F', 'D', 16};
    file.insert(file.end(), std::begin(kSuffix), std::end(kSuffix));
    const std::uint32_t crc = CRC::Compute(file);
    for (int shift = 0; shift < 32; shift += 8)
        file.push_back(static_cast<std::uint8_t>(crc >> shift));
    return file;
}

// A kernel with the driver, one headset, and the application's transport pointed at it.
class Rig : private UsbBus::Observer {
  public:
    Rig(const sim::Latencies& latencies, bool throughSocket, bench::HarnessCpu& cpu) : cpu_(cpu) {
        // The driver's trace goes nowhere, as in the host.
        KernelLog::Shared().SetCapacity(0);
        bus_ = sim::SimulatedBus::Create(1);
        sim::HeadsetConfig config;
        config.latencies = latencies;
        config.recordLimit = 0;
        headset_ = bus_->Plug(config);
        bus_->AddObserver(this);
        zyr::RegisterZyrUSBDriver(registry_);
        registry_.AttachBus(bus_);
        registry_.WaitQuiet(10s);
        backend_ = std::make_unique<InProcessUserClientTransport>(registry_);
        if (throughSocket) {
            // The deployed form: the driver host's socket, served from this process.
            socketPath_ = "/tmp/update_bench." + std::to_string(::getpid()) + ".sock";
            server_ = std::make_unique<UserClientServer>(*backend_, socketPath_, AccessPolicy{});
            ok_ = server_->Start();
            DriverConnection::SetTransport(std::make_shared<SocketUserClientTransport>(socketPath_));
        } else {
            DriverConnection::SetTransport(std::make_shared<InProcessUserClientTransport>(registry_));
        }
        DFULoader::SetPacing({0ms, 0ms, 0ms, 0ms, 0ms});
    }

    ~Rig() {
        DFULoader::SetPacing({});
        DriverConnection::SetTransport(nullptr);
        server_.reset();
        registry_.DetachBus(bus_);
        bus_->RemoveObserver(this);
    }

    bool ok() const { return ok_; }

    // Waits, as the application waits for the headset's arrival, until an instance serves it in
    // `mode`. Its CPU is the harness's, not the update's: it sleeps until the bus tells of a change,
    // and looks often only for a moment after one (the headset, its driver and the registry each
    // take their turn after the bus has told).
    bool WaitFor(sim::HeadsetMode mode) {
        bench::HarnessCpu::Scope harness(cpu_);
        const auto guard = std::chrono::steady_clock::now() + 30s;
        auto lookedAfterChange = std::chrono::steady_clock::now();
        for (;;) {
            const std::uint64_t seen = Changes();
            if (headset_->IsPlugged() && headset_->Mode() == mode && registry_.WaitQuiet(10s) &&
                DFULoader::IsDeviceConnected(headset_->EntryPath()))
                return true;
            const auto now = std::chrono::steady_clock::now();
            if (now >= guard) return false;
            const bool settling = now - lookedAfterChange < 100ms;
            std::unique_lock lock(changeMutex_);
            if (changed_.wait_until(lock, settling ? now + 200us : guard, [&] { return changes_ != seen; }))
                lookedAfterChange = std::chrono::steady_clock::now();
        }
    }

    // The whole update; the download's final request waits through the manifestation itself.
    bool Update(const std::vector<std::uint8_t>& file) {
        return DFULoader::IsAcceptedResetResult(
                   DFULoader::StartReconfiguringFunc(headset_->EntryPath(), false)) &&
               WaitFor(sim::HeadsetMode::Dfu) &&
               DFULoader::StartDownloadingFunc(headset_->EntryPath(), file, false) == 0 &&
               DFULoader::IsAcceptedResetResult(DFULoader::StartVerifyingFunc(headset_->EntryPath())) &&
               WaitFor(sim::HeadsetMode::RunTime) && FirmwareIs(file);
    }

    bool FirmwareIs(const std::vector<std::uint8_t>& file) const {
        const auto firmware = headset_->Firmware();
        return firmware.size() == kPayloadSize && std::equal(firmware.begin(), firmware.end(), file.begin());
    }

    sim::SimulatedHeadset& headset() { return *headset_; }

  private:
    void OnUsbDeviceAttached(const std::shared_ptr<UsbBusDevice>&) override { Changed(); }
    void OnUsbDeviceDetached(const std::shared_ptr<UsbBusDevice>&) override { Changed(); }
    void Changed() {
        std::lock_guard lock(changeMutex_);
        ++changes_;
        changed_.notify_all();
    }
    std::uint64_t Changes() {
        std::lock_guard lock(changeMutex_);
        return changes_;
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    Registry registry_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
    std::string socketPath_;
    bool ok_ = true;
    bench::HarnessCpu& cpu_;
    std::mutex changeMutex_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
};

void BM_WholeUpdateOf1MiB(benchmark::State& state, const sim::Latencies& latencies, bool throughSocket) {
    bench::HarnessCpu cpu;
    bench::ReadyWait ready;
    Rig rig(latencies, throughSocket, cpu);
    if (!rig.ok()) {
        state.SkipWithError("the driver host's socket did not start");
        return;
    }
    const auto file = DfuFile();
    const std::size_t blocks = (kPayloadSize + 1022) / 1023;
    double realSeconds = 0;
    double waitSeconds = 0;
    double sleptSeconds = 0;
    for (auto _ : state) {
        rig.headset().ClearDeviceWaits();
        cpu.Start();
        ready.Start();
        const auto realStart = std::chrono::steady_clock::now();
        const bool updated = rig.Update(file);
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
        ready.Stop();
        cpu.Stop();
        if (!updated) {
            state.SkipWithError("the update failed");
            break;
        }
        waitSeconds += std::chrono::duration<double>(rig.headset().DeviceWaits()).count();
        sleptSeconds += std::chrono::duration<double>(rig.headset().SleptDeviceWaits()).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    if (iterations <= 0) return;
    const double cpuSeconds = cpu.Program();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["host_us_per_block"] = cpuSeconds / iterations / blocks * 1e6;
    state.counters["cpu_share"] = realSeconds > 0 ? cpuSeconds / realSeconds : 0;
    state.counters["device_waits_s"] = waitSeconds / iterations;
    cpu.Report(state);
    if (waitSeconds <= 0) return;
    state.counters["wall_over_waits"] = realSeconds / waitSeconds;
    state.counters["slept_waits_s"] = sleptSeconds / iterations;
    state.counters["headset_late_wakeups_s"] = (sleptSeconds - waitSeconds) / iterations;
    ready.Report(state);
    // Against a headset that answers at once there is nothing the waits could be set against.
    if (waitSeconds < realSeconds / 2) return;
    char text[112];
    std::snprintf(
        text, sizeof text,
        "wall %.1f%% over the waits asked; beside it, of the waits: the headset's late wake-ups %.1f%%",
        (realSeconds / waitSeconds - 1) * 100, (sleptSeconds / waitSeconds - 1) * 100);
    std::string label = text;
    if (bench::ReadyWait::Available()) {
        std::snprintf(text, sizeof text, ", threads ready without a CPU %.1f%%",
                      ready.Seconds() / waitSeconds * 100);
        label += text;
    }
    state.SetLabel(label);
}

BENCHMARK_CAPTURE(BM_WholeUpdateOf1MiB, ZeroLatency, sim::Latencies::Zero(), false)
    ->Iterations(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeUpdateOf1MiB, ZeroLatencyThroughSocket, sim::Latencies::Zero(), true)
    ->Iterations(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeUpdateOf1MiB, RealisticLatency, sim::Latencies::Realistic(), false)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeUpdateOf1MiB, RealisticLatencyThroughSocket, sim::Latencies::Realistic(), true)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
