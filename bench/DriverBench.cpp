// Host-side cost of the driver protocol: a request from the user side through the user client and
// the driver into a zero-latency simulated headset. At full speed the bus itself needs about 1 ms
// for a 1023-byte block, which is the floor these numbers compare with.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/ZyrUSBDriverPersonality.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

// A kernel with the driver, one headset, and an open connection with its block mapped.
class Rig {
  public:
    explicit Rig(sim::HeadsetMode mode) {
        KernelLog::Shared().SetCapacity(1000);
        bus_ = sim::SimulatedBus::Create(1);
        sim::HeadsetConfig config;
        config.mode = mode;
        config.recordLimit = 0;
        headset_ = bus_->Plug(config);
        zyr::RegisterZyrUSBDriver(registry_);
        registry_.AttachBus(bus_);
        registry_.WaitQuiet(10s);
        transport_ = std::make_unique<InProcessUserClientTransport>(registry_);
        ok_ = Connect(connection_, memory_);
        block_ = ok_ ? reinterpret_cast<zyr::ClientSharedBlock*>(memory_->Address()) : nullptr;
    }

    ~Rig() {
        if (connection_) {
            connection_->CallScalarMethod(zyr::kSelectorCloseUserClient);
            connection_->Close();
        }
        registry_.DetachBus(bus_);
    }

    bool ok() const { return ok_; }
    zyr::ClientSharedBlock& block() { return *block_; }
    sim::SimulatedHeadset& headset() { return *headset_; }

    std::uint16_t Send(std::uint16_t request) { return Send(*connection_, request); }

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
    bool Connect(std::unique_ptr<UserConnection>& connection, std::unique_ptr<MappedMemory>& memory) {
        std::vector<ServiceObject> services;
        if (transport_->GetMatchingServices(zyr::kDriverClassName, &services) != kIOReturnSuccess ||
            services.empty())
            return false;
        if (transport_->Open(services[0], zyr::kUserClientType, &connection) != kIOReturnSuccess ||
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
    std::unique_ptr<InProcessUserClientTransport> transport_;
    std::unique_ptr<UserConnection> connection_;
    std::unique_ptr<MappedMemory> memory_;
    zyr::ClientSharedBlock* block_ = nullptr;
    bool ok_ = false;
};

// One 1023-byte DFU block: DFU_DNLOAD and DFU_GETSTATUS through the whole stack.
void BM_DfuBlockThroughUserClient(benchmark::State& state) {
    Rig rig(sim::HeadsetMode::Dfu);
    if (!rig.ok()) {
        state.SkipWithError("no driver instance");
        return;
    }
    std::vector<std::uint8_t> data(zyr::DFU_XFER_SIZE);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::uint16_t block = 0;
    for (auto _ : state) {
        std::memcpy(rig.block().data, data.data(), data.size());
        rig.block().size = static_cast<std::uint16_t>(data.size());
        rig.block().block = block++;
        if (rig.Send(zyr::kRequestDFUWrite) != 0) {
            state.SkipWithError("block refused");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * zyr::DFU_XFER_SIZE);
    state.counters["blocks"] = static_cast<double>(state.iterations());
}
// The headset keeps every block; a fixed count keeps its image (and the run) bounded.
BENCHMARK(BM_DfuBlockThroughUserClient)->Iterations(20000)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_PSReadOnOpenConnection)->Arg(1)->Arg(54)->Arg(128)->Unit(benchmark::kMicrosecond);

// What one PS read of the application costs: the walk, the connection and the read.
void BM_PSReadAsTheApplicationDoesIt(benchmark::State& state) {
    Rig rig(sim::HeadsetMode::RunTime);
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
BENCHMARK(BM_PSReadAsTheApplicationDoesIt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
