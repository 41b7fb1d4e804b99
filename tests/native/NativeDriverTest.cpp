/*
 * Connects the application's DriverConnection to the simulated driver kernel, either in-process or
 * through a socket served by this same process. Over the socket a call passes from the
 * application's transport to the server, then to the host backend and the registry, each built on
 * the next. Observers record upgrade statuses, failure reasons and log lines under one mutex, and
 * the accessors hand out copies. RunClockUntil moves the fake clock while work goes on elsewhere.
 * The helpers at the top build expected status lists and DFU files.
 */
#include "tests/native/NativeDriverTest.h"

#include <algorithm>
#include <ostream>

#include "native/CRC.h"
#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/notify/NotificationCenter.h"
#include "tests/support/HostTransport.h"

namespace nativetest {

using namespace std::chrono_literals;

std::ostream& operator<<(std::ostream& out, const Upgrade& upgrade) {
    return out << "(" << upgrade.state << ", " << upgrade.event << ", " << upgrade.percent << ")";
}

// Both ends are included: Progress(2, 3, 5) gives percents 3, 4 and 5. With `from` above `to` the
// list is empty.
std::vector<Upgrade> Progress(int state, int from, int to) {
    std::vector<Upgrade> upgrades;
    for (int percent = from; percent <= to; ++percent)
        upgrades.push_back({state, 1, percent});
    return upgrades;
}

// Order and duplicates are kept, so a percent that ends one part and starts the next appears
// twice.
std::vector<Upgrade> Join(std::initializer_list<std::vector<Upgrade>> parts) {
    std::vector<Upgrade> joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

std::vector<std::uint8_t> DfuFile(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> file = payload;
    // bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength
    const std::uint8_t kSuffix[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x0A, 0x00, 0x01, 'U', 'F', 'D', 16};
    file.insert(file.end(), std::begin(kSuffix), std::end(kSuffix));
    // The CRC covers the payload and the first twelve suffix bytes, so it is computed before its
    // own four are appended. They go low byte first: 0x12345678 is stored as 78 56 34 12. A
    // payload of 100 bytes makes a file of 116, and the 16 in the suffix counts the CRC too.
    const std::uint32_t crc = CRC::Compute(file);
    for (int shift = 0; shift < 32; shift += 8)
        file.push_back(static_cast<std::uint8_t>(crc >> shift));
    return file;
}

void NativeDriverTest::SetUp() {
    DriverTest::SetUp();
    // ThroughSocket is virtual and SetUp runs after construction, so a derived fixture's answer
    // decides here.
    if (ThroughSocket()) {
        hostBackend_ = std::make_unique<platform::kernel::InProcessUserClientTransport>(*registry_);
        server_ = std::make_unique<platform::kernel::UserClientServer>(*hostBackend_, SocketPath(),
                                                                       platform::kernel::AccessPolicy{});
        ASSERT_TRUE(server_->Start());
        applicationTransport_ = testsupport::AnsweringHostTransport(SocketPath());
    } else {
        applicationTransport_ = std::make_shared<platform::kernel::InProcessUserClientTransport>(*registry_);
    }
    DriverConnection::SetTransport(applicationTransport_);
    DeviceManager_objc::setIsForceConnect(false);
    auto& center = platform::NotificationCenter::Default();
    upgradeToken_ = center.AddObserver("UpgradeStatusNotification", [this](const platform::Notification& n) {
        const auto number = [&](const char* key) {
            const auto text = n.Text(key);
            return text ? std::stoi(*text) : -1;
        };
        std::lock_guard guard(mutex_);
        upgrades_.push_back({number("state"), number("event"), number("percent")});
        // The reason is pushed even when absent, which keeps one entry per failure in the order of
        // the failures.
        if (upgrades_.back().event == DFULoader::kEventFailed)
            failureReasons_.push_back(n.Text(DFULoader::kUpgradeReasonKey));
    });
    logToken_ = center.AddObserver("LogMessageNotification", [this](const platform::Notification& n) {
        std::lock_guard guard(mutex_);
        logLines_.push_back(n.Text("message").value_or(""));
    });
}

void NativeDriverTest::TearDown() {
    auto& center = platform::NotificationCenter::Default();
    // The observers capture `this` and go first. Then the chain is taken down from the
    // application's end: the server refers to the backend, and the backend to the registry, so
    // each goes before what it uses.
    center.RemoveObserver(upgradeToken_);
    center.RemoveObserver(logToken_);
    DriverConnection::SetTransport(nullptr);
    applicationTransport_.reset();
    server_.reset();
    hostBackend_.reset();
    DeviceManager_objc::setIsForceConnect(false);
    DriverTest::TearDown();
}

bool NativeDriverTest::RunClockUntil(const std::function<bool()>& done) {
    // The limit is in real time, since the fake clock moves with every round and says nothing of a
    // stuck thread.
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > guard) return false;
        Clock().Advance(5ms);
        // Gives the working threads real time to react between steps; without it simulated
        // time-outs could run out before they are scheduled.
        std::this_thread::sleep_for(20us);
    }
    return true;
}

void NativeDriverTest::RestartHost(bool servesHeadsets) {
    // Needs the socket set-up, as there is no server otherwise. What refers to the old registry is
    // destroyed before it. The application's transport is left alone, so it has to reach the new
    // server through the unchanged path.
    server_->Stop();
    server_.reset();
    hostBackend_.reset();
    transport_.reset();
    registry_.reset();
    registry_ = std::make_unique<platform::kernel::Registry>();
    zyr::RegisterZyrUSBDriver(*registry_);
    if (servesHeadsets) registry_->AttachBus(bus_);
    MakeTransport();
    Quiet();
    hostBackend_ = std::make_unique<platform::kernel::InProcessUserClientTransport>(*registry_);
    server_ = std::make_unique<platform::kernel::UserClientServer>(*hostBackend_, SocketPath(),
                                                                   platform::kernel::AccessPolicy{});
    ASSERT_TRUE(server_->Start());
}

std::string NativeDriverTest::SocketPath() const { return Root() + "/ZyrUSBDriver.sock"; }

std::vector<Upgrade> NativeDriverTest::Upgrades() const {
    std::lock_guard guard(mutex_);
    return upgrades_;
}

std::vector<std::optional<std::string>> NativeDriverTest::FailureReasons() const {
    std::lock_guard guard(mutex_);
    return failureReasons_;
}

void NativeDriverTest::ClearUpgrades() {
    // Both lists are cleared under one lock, so no failure can land in one and be wiped from the
    // other.
    std::lock_guard guard(mutex_);
    upgrades_.clear();
    failureReasons_.clear();
}

std::vector<std::string> NativeDriverTest::LogLines() const {
    std::lock_guard guard(mutex_);
    return logLines_;
}

bool NativeDriverTest::Logged(const std::string& line) const {
    // LogLines locks the mutex itself, so this must not be called with it held. The search runs on
    // the copy and matches whole lines.
    const auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace nativetest
