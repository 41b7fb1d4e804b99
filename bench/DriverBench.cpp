// Host-side cost of the driver protocol: a request from the user side through the user client and
// the driver into a zero-latency simulated headset, in this process and through the driver host's
// socket (served from this process, so that the CPU time counted is both sides': the whole
// process's in every row). The headset keeps no record and no image, so that its own cost stays
// small and does not grow with the run; the driver's trace goes nowhere, as in the host. At full
// speed the bus itself needs about 1 ms for a 1023-byte block, which is the floor these numbers
// compare with. At the end the program prints what a block costs through the socket and in this
// process, and what the socket adds against a bare round trip over a socket pair, the least any
// request through it can cost.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "bench/BenchMain.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

enum class Way { InProcess, Socket };

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Host CPU per DFU block, by way, from the last run of each (0 when it did not run).
double gBlockCpu[2] = {0, 0};
// CPU of one bare request and answer over a stream socket between two threads (0 when it did not run).
double gRoundTripCpu = 0;

// A kernel with the driver, one headset, and an open connection with its block mapped.
class Rig {
  public:
    explicit Rig(sim::HeadsetMode mode, Way way = Way::InProcess) {
        // The driver's trace (its debug lines) goes nowhere, as in the host, which keeps no lines
        // and echoes its events alone.
        KernelLog::Shared().SetCapacity(0);
        KernelLog::Shared().SetEchoToStandardError(false);
        bus_ = sim::SimulatedBus::Create(1);
        sim::HeadsetConfig config;
        config.mode = mode;
        // The headset's own cost stays out of the figures: it keeps no record and no image (it
        // checks and counts the blocks), so nothing of it grows with the run.
        config.recordLimit = 0;
        config.keepImage = false;
        headset_ = bus_->Plug(config);
        zyr::RegisterZyrUSBDriver(registry_);
        registry_.AttachBus(bus_);
        registry_.WaitQuiet(10s);
        backend_ = std::make_unique<InProcessUserClientTransport>(registry_);
        if (way == Way::Socket) {
            char folder[] = "/tmp/driver_bench.XXXXXX";
            if (!::mkdtemp(folder)) return;
            folder_ = folder;
            server_ =
                std::make_unique<UserClientServer>(*backend_, folder_ + "/ZyrUSBDriver.sock", AccessPolicy{});
            if (!server_->Start()) return;
            socket_ = std::make_unique<SocketUserClientTransport>(folder_ + "/ZyrUSBDriver.sock");
        }
        ok_ = Connect(connection_, memory_);
        block_ = ok_ ? reinterpret_cast<zyr::ClientSharedBlock*>(memory_->Address()) : nullptr;
    }

    ~Rig() {
        if (connection_) {
            connection_->CallScalarMethod(zyr::kSelectorCloseUserClient);
            connection_->Close();
        }
        connection_.reset();
        server_.reset();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
        registry_.DetachBus(bus_);
    }

    bool ok() const { return ok_; }
    zyr::ClientSharedBlock& block() { return *block_; }
    sim::SimulatedHeadset& headset() { return *headset_; }

    std::uint16_t Send(std::uint16_t request) { return Send(*connection_, request); }

    // As the application sends a request: the block mapped (again), filled, the record sent.
    std::uint16_t Request(std::uint16_t request, const std::function<void(zyr::ClientSharedBlock&)>& fill) {
        std::unique_ptr<MappedMemory> memory;
        if (connection_->MapMemory(zyr::kClientSharedMemoryType, &memory) != kIOReturnSuccess ||
            memory->Length() != zyr::kClientSharedBlockSize)
            return 0xFFFF;
        fill(*reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address()));
        return Send(*connection_, request);
    }

    // Lets go of the rig's own connection, so that others may open the driver.
    void Release() {
        connection_->CallScalarMethod(zyr::kSelectorCloseUserClient);
        connection_->Close();
        connection_.reset();
        block_ = nullptr;
    }

    // What the application does for one operation: find the instance, open, map, check the path,
    // ask, close.
    std::uint16_t Operation(std::uint16_t request, std::uint32_t psKey) {
        std::unique_ptr<UserConnection> connection;
        std::unique_ptr<MappedMemory> memory;
        if (!Connect(connection, memory)) return 0xFFFF;
        reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address())->psKey = psKey;
        const std::uint16_t status = Send(*connection, request);
        connection->CallScalarMethod(zyr::kSelectorCloseUserClient);
        connection->Close();
        return status;
    }

  private:
    UserClientTransport& Transport() {
        return socket_ ? static_cast<UserClientTransport&>(*socket_) : *backend_;
    }

    bool Connect(std::unique_ptr<UserConnection>& connection, std::unique_ptr<MappedMemory>& memory) {
        std::vector<ServiceObject> services;
        if (Transport().GetMatchingServices(zyr::kDriverClassName, &services) != kIOReturnSuccess ||
            services.empty())
            return false;
        if (Transport().Open(services[0], zyr::kUserClientType, &connection) != kIOReturnSuccess ||
            connection->CallScalarMethod(zyr::kSelectorOpenUserClient) != kIOReturnSuccess ||
            connection->MapMemory(zyr::kClientSharedMemoryType, &memory) != kIOReturnSuccess)
            return false;
        auto* block = reinterpret_cast<zyr::ClientSharedBlock*>(memory->Address());
        const std::string path = headset_->EntryPath();
        std::memset(block->string, 0, sizeof block->string);
        std::memcpy(block->string, path.data(), path.size());
        return Send(*connection, zyr::kRequestIsEntryPathEquals) == 0;
    }

    static std::uint16_t Send(UserConnection& connection, std::uint16_t request) {
        zyr::MySampleStruct in{request, 0};
        zyr::MySampleStruct out{};
        std::size_t size = sizeof out;
        connection.CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, &out, &size);
        return static_cast<std::uint16_t>(out.status);
    }

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    Registry registry_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::string folder_;
    std::unique_ptr<UserClientServer> server_;
    std::unique_ptr<SocketUserClientTransport> socket_;
    std::unique_ptr<UserConnection> connection_;
    std::unique_ptr<MappedMemory> memory_;
    zyr::ClientSharedBlock* block_ = nullptr;
    bool ok_ = false;
};

// One 1023-byte DFU block as the loader sends it (the block mapped, filled, the request sent):
// DFU_DNLOAD and DFU_GETSTATUS through the whole stack. host_us_per_block, the CPU column and
// bytes_per_cpu_second take the CPU time of the whole process, both sides of the socket included
// (the main thread's alone would leave out the socket's server); bytes_per_wall_second is over the
// wall time.
void BM_DfuBlockThroughUserClient(benchmark::State& state) {
    const auto way = static_cast<Way>(state.range(0));
    Rig rig(sim::HeadsetMode::Dfu, way);
    if (!rig.ok()) {
        state.SkipWithError("no driver instance");
        return;
    }
    std::vector<std::uint8_t> data(zyr::DFU_XFER_SIZE);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::uint16_t block = 0;
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::uint16_t status = rig.Request(zyr::kRequestDFUWrite, [&](zyr::ClientSharedBlock& shared) {
            std::memcpy(shared.data, data.data(), data.size());
            shared.size = static_cast<std::uint16_t>(data.size());
            shared.block = block;
        });
        ++block;
        if (status != 0) {
            state.SkipWithError("block refused");
            break;
        }
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    if (state.error_occurred()) return;
    if (rig.headset().ReceivedImageSize() !=
        static_cast<std::size_t>(state.iterations()) * zyr::DFU_XFER_SIZE) {
        state.SkipWithError("the headset did not take every block");
        return;
    }
    const double cpuPerBlock = cpu / static_cast<double>(state.iterations());
    gBlockCpu[static_cast<int>(way)] = cpuPerBlock;
    state.SetLabel(way == Way::Socket ? "socket" : "in-process");
    const auto bytes = static_cast<double>(state.iterations()) * zyr::DFU_XFER_SIZE;
    using benchmark::Counter;
    if (cpu > 0)
        state.counters["bytes_per_cpu_second"] = Counter(bytes / cpu, Counter::kDefaults, Counter::kIs1024);
    if (wall > 0)
        state.counters["bytes_per_wall_second"] = Counter(bytes / wall, Counter::kDefaults, Counter::kIs1024);
    state.counters["blocks"] = static_cast<double>(state.iterations());
    state.counters["host_us_per_block"] = cpuPerBlock * 1e6;
}
// A fixed count, the same in both ways.
BENCHMARK(BM_DfuBlockThroughUserClient)
    ->Arg(static_cast<int>(Way::InProcess))
    ->Arg(static_cast<int>(Way::Socket))
    ->Iterations(20000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The floor under any request through the driver socket: one request and one answer of a method
// call's size between two threads of this process, sent, awaited and read as the transport does it,
// with nothing done in between. What a block costs through the socket over in-process is compared
// with this.
void BM_BareSocketRoundTrip(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1]] {
        wire::MessageReader reader(fd);
        std::vector<std::uint8_t> body;
        while (wire::WaitForInput(fd, std::chrono::milliseconds(10000)) && reader.Receive(body) &&
               wire::SendMessage(fd, body)) {
        }
    });
    wire::MessageReader reader(pair[0]);
    const std::vector<std::uint8_t> request(48, 0x5A);
    std::vector<std::uint8_t> answer;
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!wire::SendMessage(pair[0], request) ||
            !wire::WaitForInput(pair[0], std::chrono::milliseconds(10000)) || !reader.Receive(answer)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    gRoundTripCpu = (ProcessCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.counters["host_us_per_round_trip"] = gRoundTripCpu * 1e6;
}
BENCHMARK(BM_BareSocketRoundTrip)->Iterations(20000)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// A PS read on an open connection: size request, read request and their answers.
void BM_PSReadOnOpenConnection(benchmark::State& state) {
    Rig rig(sim::HeadsetMode::RunTime);
    if (!rig.ok()) {
        state.SkipWithError("no driver instance");
        return;
    }
    const auto words = static_cast<std::size_t>(state.range(0));
    rig.headset().SetPsKey(0x0100, std::vector<std::uint16_t>(words, 0x1234));
    rig.block().psKey = 0x0100;
    for (auto _ : state) {
        if (rig.Send(zyr::kRequestPSRead) != 0 || rig.block().psCount != words) {
            state.SkipWithError("read failed");
            break;
        }
    }
}
BENCHMARK(BM_PSReadOnOpenConnection)
    ->Arg(1)
    ->Arg(54)
    ->Arg(128)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// What one PS read of the application costs: the walk, the connection and the read.
void BM_PSReadAsTheApplicationDoesIt(benchmark::State& state) {
    const auto way = static_cast<Way>(state.range(0));
    Rig rig(sim::HeadsetMode::RunTime, way);
    if (!rig.ok()) {
        state.SkipWithError("no driver instance");
        return;
    }
    rig.Release();
    for (auto _ : state) {
        if (rig.Operation(zyr::kRequestPSRead, 1) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
}
BENCHMARK(BM_PSReadAsTheApplicationDoesIt)
    ->Arg(static_cast<int>(Way::InProcess))
    ->Arg(static_cast<int>(Way::Socket))
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return RunBenchmarks(argc, argv, [] {
        const double inProcess = gBlockCpu[static_cast<int>(Way::InProcess)];
        const double socket = gBlockCpu[static_cast<int>(Way::Socket)];
        if (inProcess > 0 && socket > 0)
            std::printf("host CPU per DFU block: %.1f us in-process, %.1f us through the socket (%.2fx)\n",
                        inProcess * 1e6, socket * 1e6, socket / inProcess);
        // A block is one request through the socket (its mapping is kept): one round trip at least.
        if (inProcess > 0 && socket > 0 && gRoundTripCpu > 0)
            std::printf(
                "the socket adds %.1f us per block: %.1f us over a bare round trip over a socket pair (%.1f "
                "us), "
                "its floor\n",
                (socket - inProcess) * 1e6, (socket - inProcess - gRoundTripCpu) * 1e6, gRoundTripCpu * 1e6);
    });
}
