#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/DriverConnection.h"
#include "platform/kernel/UserClientServer.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/driver/DriverTestSupport.h"

namespace nativetest {

// One "UpgradeStatusNotification", its texts read as numbers.
struct Upgrade {
    int state;
    int event;
    int percent;
    bool operator==(const Upgrade&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Upgrade& upgrade);

// (state, 1, from) ... (state, 1, to)
std::vector<Upgrade> Progress(int state, int from, int to);
std::vector<Upgrade> Join(std::initializer_list<std::vector<Upgrade>> parts);

// A DFU file: the payload and a 16-byte DFU suffix whose last four bytes hold the CRC.
std::vector<std::uint8_t> DfuFile(const std::vector<std::uint8_t>& payload);

// The simulated bus and kernel of the driver tests, with the application's transport set to reach
// them; every update notification and native log line is recorded.
class NativeDriverTest : public drivertest::DriverTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the fake clock on in steps until `done` holds (or a minute of real time has passed).
    bool RunClockUntil(const std::function<bool()>& done);
    // Runs `work` on another thread while the clock runs, until it is done.
    template <typename T>
    T WhileClockRuns(std::function<T()> work) {
        auto result = std::async(std::launch::async, std::move(work));
        EXPECT_TRUE(RunClockUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }

    std::vector<Upgrade> Upgrades() const;
    // The "reason" of every failure notification, in order (none where a failure gave none).
    std::vector<std::optional<std::string>> FailureReasons() const;
    void ClearUpgrades();
    std::vector<std::string> LogLines() const;
    bool Logged(const std::string& line) const;

    // The application's way to the driver: in-process, or through the driver host's socket as
    // deployed (the host side served from this process).
    virtual bool ThroughSocket() const { return false; }
    // Through the socket: the driver host ends and a new one serves at the same socket, as its unit
    // restarts it after a crash. Its kernel numbers the instances afresh; the headsets stay on the bus
    // as the old host left them. `servesHeadsets` false: the new host has not found them yet.
    void RestartHost(bool servesHeadsets = true);

    std::shared_ptr<platform::kernel::UserClientTransport> applicationTransport_;
    std::unique_ptr<platform::kernel::InProcessUserClientTransport> hostBackend_;
    std::unique_ptr<platform::kernel::UserClientServer> server_;

  private:
    std::string SocketPath() const;

    mutable std::mutex mutex_;
    std::vector<Upgrade> upgrades_;
    std::vector<std::optional<std::string>> failureReasons_;
    std::vector<std::string> logLines_;
    platform::NotificationCenter::Token upgradeToken_ = 0;
    platform::NotificationCenter::Token logToken_ = 0;
};

}  // namespace nativetest
