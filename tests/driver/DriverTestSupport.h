#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/ZyrCorp_ZyrUSBDriver.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"

namespace drivertest {

using platform::kernel::IOReturn;

// A connection to one driver instance as the application holds it: opened (method 0), with the
// shared block mapped.
struct Connection {
    std::unique_ptr<platform::kernel::UserConnection> connection;
    std::unique_ptr<platform::kernel::MappedMemory> memory;
    zyr::ClientSharedBlock* block = nullptr;
};

struct Answer {
    IOReturn call = 0;
    std::uint16_t status = 0;
};

// The simulated bus, a kernel with the driver loaded, and the user side of the application.
class DriverTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<sim::SimulatedHeadset> Plug(sim::HeadsetConfig config = {},
                                                std::vector<std::uint8_t> ports = {});
    // Waits until the kernel has matched, started and terminated what the bus reported.
    void Quiet();

    // The driver instances, oldest first.
    std::vector<std::shared_ptr<zyr::ZyrCorp_ZyrUSBDriver>> Instances() const;
    std::shared_ptr<zyr::ZyrCorp_ZyrUSBDriver> InstanceFor(const sim::SimulatedHeadset& headset) const;

    // Opens the instance whose path equals `entryPath`, as the application walks them; none when
    // no instance holds it.
    std::optional<Connection> Open(const std::string& entryPath);
    std::optional<Connection> Open(const sim::SimulatedHeadset& headset) { return Open(headset.EntryPath()); }
    static Answer Request(Connection& connection, std::uint16_t code);
    // The same while the fake clock runs: for requests that sleep or wait out a time-out.
    Answer RequestWhileClockRuns(Connection& connection, std::uint16_t code) {
        return WithClockRunning<Answer>([&] { return Request(connection, code); });
    }
    static void Close(Connection& connection);
    // One request on a fresh connection to the headset's instance.
    Answer RequestTo(const sim::SimulatedHeadset& headset, std::uint16_t code,
                     const std::function<void(zyr::ClientSharedBlock&)>& fill = {});

    // Runs `work` on another thread while the fake clock moves on, `step` at a time, until it is done.
    template <typename T>
    T WithClockRunning(std::function<T()> work, platform::Duration step = std::chrono::milliseconds(1));

    // The user side the tests talk through; in-process unless a fixture chooses another.
    virtual void MakeTransport();

    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<platform::kernel::Registry> registry_;
    std::unique_ptr<platform::kernel::UserClientTransport> transport_;
};

template <typename T>
T DriverTest::WithClockRunning(std::function<T()> work, platform::Duration step) {
    auto result = std::async(std::launch::async, std::move(work));
    while (result.wait_for(std::chrono::microseconds(200)) != std::future_status::ready)
        Clock().Advance(step);
    return result.get();
}

// Bytes that differ from block to block, so that a block out of place shows.
std::vector<std::uint8_t> TestImage(std::size_t size, std::uint32_t seed = 1);

}  // namespace drivertest
