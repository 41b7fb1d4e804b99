/*
 * Runs the driver in-process against a simulated bus and talks to it as the application would.
 * SetUp builds the bus, the registry with the driver registered, and the transport; Plug adds a
 * headset and lets the kernel settle. Open tries the driver's services in turn, writing an entry
 * path into the shared block of each and asking it to compare. Request then carries codes and
 * statuses through struct calls, while further data goes through that block. TearDown drops
 * everything in reverse order.
 */
#include "tests/driver/DriverTestSupport.h"

#include <cstring>

namespace drivertest {

using namespace platform::kernel;
using namespace std::chrono_literals;

void DriverTest::SetUp() {
    CorvaneTest::SetUp();
    KernelLog::Shared().Clear();
    bus_ = sim::SimulatedBus::Create(1);
    registry_ = std::make_unique<Registry>();
    zyr::RegisterZyrUSBDriver(*registry_);
    registry_->AttachBus(bus_);
    // Comes after the registry is built, because the transport is constructed on a reference to
    // it.
    MakeTransport();
    Quiet();
}

void DriverTest::MakeTransport() { transport_ = std::make_unique<InProcessUserClientTransport>(*registry_); }

void DriverTest::TearDown() {
    transport_.reset();
    registry_.reset();
    bus_.reset();
    CorvaneTest::TearDown();
}

std::shared_ptr<sim::SimulatedHeadset> DriverTest::Plug(sim::HeadsetConfig config,
                                                        std::vector<std::uint8_t> ports) {
    auto headset = bus_->Plug(std::move(config), std::move(ports));
    Quiet();
    return headset;
}

void DriverTest::Quiet() {
    // A fatal failure leaves only this function, so Plug still returns its headset after a
    // time-out.
    ASSERT_TRUE(registry_->WaitQuiet(30s)) << "the kernel's work loop did not come to rest";
}

std::vector<std::shared_ptr<zyr::ZyrCorp_ZyrUSBDriver>> DriverTest::Instances() const {
    std::vector<std::shared_ptr<zyr::ZyrCorp_ZyrUSBDriver>> instances;
    for (const auto& service : registry_->GetMatchingServices(zyr::kDriverClassName))
        if (auto driver = std::dynamic_pointer_cast<zyr::ZyrCorp_ZyrUSBDriver>(service))
            instances.push_back(driver);
    return instances;
}

std::shared_ptr<zyr::ZyrCorp_ZyrUSBDriver> DriverTest::InstanceFor(
    const sim::SimulatedHeadset& headset) const {
    for (const auto& instance : Instances())
        if (instance->getProvider() && instance->getProvider()->getPath() == headset.EntryPath())
            return instance;
    return nullptr;
}

std::optional<Connection> DriverTest::Open(const std::string& entryPath) {
    std::vector<ServiceObject> services;
    if (transport_->GetMatchingServices(zyr::kDriverClassName, &services) != kIOReturnSuccess)
        return std::nullopt;
    for (const auto& service : services) {
        if (service.className != zyr::kDriverClassName) continue;
        Connection connection;
        if (transport_->Open(service, zyr::kUserClientType, &connection.connection) != kIOReturnSuccess)
            continue;
        // The chain stops at the first failure, so the memory is measured only once it has been
        // mapped.
        if (connection.connection->CallScalarMethod(zyr::kSelectorOpenUserClient) != kIOReturnSuccess ||
            connection.connection->MapMemory(zyr::kClientSharedMemoryType, &connection.memory) !=
                kIOReturnSuccess ||
            connection.memory->Length() != zyr::kClientSharedBlockSize) {
            Close(connection);
            continue;
        }
        // Points into the mapping that connection.memory owns: it survives a move of the
        // Connection, but not the end of that mapping.
        connection.block = reinterpret_cast<zyr::ClientSharedBlock*>(connection.memory->Address());
        std::memset(connection.block->string, 0, sizeof connection.block->string);
        // strncpy adds no terminator to a path of 2999 characters or more; the zeros written first
        // have to end it.
        std::strncpy(connection.block->string, entryPath.c_str(), 2999);
        if (Request(connection, zyr::kRequestIsEntryPathEquals).status == 0) return connection;
        Close(connection);
    }
    return std::nullopt;
}

Answer DriverTest::Request(Connection& connection, std::uint16_t code) {
    zyr::MySampleStruct in{code, 0};
    zyr::MySampleStruct out{};
    std::size_t outSize = sizeof out;
    Answer answer;
    answer.call =
        connection.connection->CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, &out, &outSize);
    answer.status = static_cast<std::uint16_t>(out.status);
    return answer;
}

void DriverTest::Close(Connection& connection) {
    // A second Close returns here, since the first one reset the pointer.
    if (!connection.connection) return;
    connection.connection->CallScalarMethod(zyr::kSelectorCloseUserClient);
    connection.connection->Close();
    connection.connection.reset();
}

Answer DriverTest::RequestTo(const sim::SimulatedHeadset& headset, std::uint16_t code,
                             const std::function<void(zyr::ClientSharedBlock&)>& fill) {
    auto connection = Open(headset);
    EXPECT_TRUE(connection) << "no driver instance holds " << headset.EntryPath();
    if (!connection) return Answer{kIOReturnNotFound, 0xFFFF};
    // Open left the entry path in the block's string; fill may overwrite it before the request.
    if (fill) fill(*connection->block);
    const Answer answer = Request(*connection, code);
    Close(*connection);
    return answer;
}

std::vector<std::uint8_t> TestImage(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> image(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        // The low byte of such a generator repeats every 256 steps, which would make 256-byte
        // blocks alike, so the top byte is taken. Seed 1 starts the state at 2654435762 and gives
        // 66 first.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

}  // namespace drivertest
