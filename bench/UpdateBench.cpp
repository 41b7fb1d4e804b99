// A whole firmware update of a 1 MiB image as the application runs it (reconfigure, download,
// verify, each through the instance walk, the user client, the driver and the simulated headset),
// once against a headset that answers at once and once against one with a full-speed headset's
// latencies. The first is the host's own cost; against the second it shows what share of an
// update the host is busy (cpu_share) and what each block costs it (host_us_per_block). A third run
// goes through the driver host's socket, as deployed. CPU time is the whole process's: the
// simulated headset's own work and the wake-ups of its waits count too.
//
// The steps' fixed waits (progress ticks, settle times: about 48 s per update) are set to zero here:
// they are the same in every run and would hide the rest. In their place the bench waits for what
// the headset really needs: its return on the bus and the end of its manifestation.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
class Rig {
  public:
    Rig(const sim::Latencies& latencies, bool throughSocket) {
        KernelLog::Shared().SetCapacity(1000);
        bus_ = sim::SimulatedBus::Create(1);
        sim::HeadsetConfig config;
        config.latencies = latencies;
        config.recordLimit = 0;
        headset_ = bus_->Plug(config);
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
    }

    bool ok() const { return ok_; }

    // Waits, as the application waits for the headset's arrival, until an instance serves it in `mode`.
    bool WaitFor(sim::HeadsetMode mode) {
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < guard) {
            if (headset_->IsPlugged() && headset_->Mode() == mode && registry_.WaitQuiet(10s) &&
                DFULoader::IsDeviceConnected(headset_->EntryPath()))
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    bool Update(const std::vector<std::uint8_t>& file) {
        const int manifested = headset_->ManifestedDownloads();
        if (!DFULoader::IsAcceptedResetResult(
                DFULoader::StartReconfiguringFunc(headset_->EntryPath(), false)) ||
            !WaitFor(sim::HeadsetMode::Dfu) ||
            DFULoader::StartDownloadingFunc(headset_->EntryPath(), file, false) != 0)
            return false;
        // The steps' settle time covers the chip writing its flash; here the bench waits exactly that long.
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (headset_->ManifestedDownloads() == manifested) {
            if (std::chrono::steady_clock::now() > guard) return false;
            std::this_thread::sleep_for(1ms);
        }
        return DFULoader::IsAcceptedResetResult(DFULoader::StartVerifyingFunc(headset_->EntryPath())) &&
               WaitFor(sim::HeadsetMode::RunTime) && headset_->Firmware().size() == kPayloadSize;
    }

  private:
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    Registry registry_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
    std::string socketPath_;
    bool ok_ = true;
};

void BM_WholeUpdateOf1MiB(benchmark::State& state, const sim::Latencies& latencies, bool throughSocket) {
    Rig rig(latencies, throughSocket);
    if (!rig.ok()) {
        state.SkipWithError("the driver host's socket did not start");
        return;
    }
    const auto file = DfuFile();
    const std::size_t blocks = (kPayloadSize + 1022) / 1023;
    double cpuSeconds = 0;
    double realSeconds = 0;
    for (auto _ : state) {
        const std::clock_t cpuStart = std::clock();
        const auto realStart = std::chrono::steady_clock::now();
        if (!rig.Update(file)) {
            state.SkipWithError("the update failed");
            break;
        }
        cpuSeconds += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        realSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["host_us_per_block"] = iterations > 0 ? cpuSeconds / iterations / blocks * 1e6 : 0;
    state.counters["cpu_share"] = realSeconds > 0 ? cpuSeconds / realSeconds : 0;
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

}  // namespace

BENCHMARK_MAIN();
