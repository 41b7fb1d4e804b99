// The reload of the driver host when a USB headset arrives without its driver: through the fixed
// privileged helper, once per run, and the driver search after it; the arrivals for which no
// administrator's work helps, because the host does not run, does not let the user in or does not answer
// (its look-up, or the walk after it), listed once a look reaches it again; and the gate's decision,
// which holds no other headset while its prompt is up, is made for no headset that left, and not once
// the program's end began.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "device/DriverHostStatus.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "native/DriverConnection.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "platform/system/PrivilegedRunner.h"
#include "service/FWServerData.h"
#include "sim/SimulatedHeadset.h"
#include "tests/device/SteeredLooks.h"
#include "tests/model/LogCapture.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/HostTransport.h"
#include "tests/updates/PackagedHost.h"
#include "tests/updates/ZipBuilder.h"
#include "updates/CheckerDeviceHooks.h"
#include "updates/DriverChecker.h"
#include "updates/helper/DriverFolder.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Without its DFU interface a device is no headset to the driver host.
void WithoutDfuInterface(sim::HeadsetConfig& config) {
    config.editRunTimeLayout = [before = config.editRunTimeLayout](sim::DeviceLayout& layout) {
        if (before) before(layout);
        std::erase_if(layout.interfaces, [](const sim::InterfaceLayout& interface) {
            return interface.function == sim::InterfaceFunction::Dfu;
        });
    };
}

// A headset of the catalogue's HID model plugged without its HID and DFU interfaces: a USB device that no
// driver instance serves.
HeadsetSpec WithoutDriver() {
    return HeadsetSpec().Edit([](sim::HeadsetConfig& config) {
        config.vendorId = 1133;
        config.runTimeProductId = 2;
        WithoutDfuInterface(config);
    });
}

// A headset of the catalogue's USB model that no driver instance serves while the host runs and lets
// the user in.
HeadsetSpec NotServed() { return HeadsetSpec().Edit(WithoutDfuInterface); }

// A driver host's socket whose clients `meet` answers one at a time, on a thread of its own; a client
// it keeps (true) stays open and unanswered until the host goes.
class SocketHost {
  public:
    SocketHost(std::string path, std::function<bool(int client)> meet) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this, meet = std::move(meet)] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                if (meet(client)) {
                    taken_.push_back(client);
                } else {
                    ::close(client);
                }
            }
        });
    }
    ~SocketHost() {
        ::shutdown(listener_, SHUT_RDWR);  // the accept returns
        thread_.join();
        for (int client : taken_)
            ::close(client);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

  private:
    const std::string path_;
    int listener_ = -1;
    std::vector<int> taken_;  // the accepting thread's
    std::thread thread_;
};

// A driver host that runs but serves nobody. One that keeps every client out, as the host keeps out a
// user who is not in its group, answers each connection with an empty message and closes it; one that
// hangs takes every connection and never answers.
class HostThatServesNobody {
  public:
    enum class Meets { KeepsOut, NeverAnswers };
    HostThatServesNobody(std::string path, Meets meets)
        : host_(std::move(path), [this, meets](int client) {
              ++accepted_;
              if (meets == Meets::NeverAnswers) return true;
              platform::kernel::wire::SendMessage(client, {});
              return false;
          }) {}

    // The connections it took: each look at the host is one.
    int Accepted() const { return accepted_; }

  private:
    std::atomic<int> accepted_{0};
    SocketHost host_;  // last: its thread goes before what it counts
};

// A driver host that answers the look-up of its instances (it names one) but not what a walk to an
// instance asks next: it holds the answer, turns the client away as busy, or ends the connection
// without a word.
class HostThatAnswersOnlyItsLookUp {
  public:
    enum class Walk { Held, TurnedAwayBusy, Closed };
    HostThatAnswersOnlyItsLookUp(std::string path, Walk walk)
        : host_(std::move(path), [this, walk](int client) {
              namespace wire = platform::kernel::wire;
              std::vector<std::uint8_t> request;
              if (!wire::ReceiveMessage(client, request) || request.empty()) return false;
              if (request[0] == static_cast<std::uint8_t>(wire::Op::GetMatchingServices)) {
                  wire::Writer answer;
                  answer.U32(0).U32(1).U64(7).Text(zyr::kDriverClassName);
                  wire::SendMessage(client, answer.Data());
                  return false;
              }
              ++walked_;
              switch (walk) {
                  case Walk::Held:
                      return true;
                  case Walk::TurnedAwayBusy:
                      wire::SendMessage(client, wire::TurnedAwayMessage(wire::TurnedAway::Busy));
                      break;
                  case Walk::Closed:
                      break;
              }
              return false;
          }) {}

    // Requests of a walk it met.
    int Walked() const { return walked_; }

  private:
    std::atomic<int> walked_{0};
    SocketHost host_;  // last: its thread goes before what it counts
};

// An administrator's prompt that stays up until the test lets it go, waiting on the program's clock (the
// world's time goes on meanwhile); let go when the object goes. `answered` then runs as the privileged
// program would.
class HeldPrompt {
  public:
    explicit HeldPrompt(platform::system::FakePrivilegedRunner& runner, std::function<void()> answered = {}) {
        runner.AfterPrompt([this, answered = std::move(answered)](const auto&) {
            {
                std::unique_lock lock(mutex_);
                ++shown_;
                platform::WaitFor(lock, answered_, 24h, [&] { return released_; });
                --shown_;
            }
            if (answered) answered();
        });
    }
    ~HeldPrompt() { Release(); }
    HeldPrompt(const HeldPrompt&) = delete;
    HeldPrompt& operator=(const HeldPrompt&) = delete;

    bool Up() const {
        std::lock_guard guard(mutex_);
        return shown_ > 0;
    }
    void Release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        answered_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    int shown_ = 0;
    bool released_ = false;
};

// The way to a driver host through its socket, with the shipped waits, where a check of the host
// first takes `onTheClock` on the program's clock: the world's time goes on while the check is under
// way (the socket's wait is real time, during which the world's clock stands still). When a check
// ends it notes what `seen` says then. Once the test stops watching, checks take no more time of
// their own: none is left waiting on a clock that no longer moves.
class ChecksTakingTheirTime final : public platform::kernel::UserClientTransport {
  public:
    using SocketTransport = platform::kernel::SocketUserClientTransport;
    ChecksTakingTheirTime(const std::string& path, platform::Duration onTheClock, std::function<bool()> seen)
        : socket_(path), onTheClock_(onTheClock), seen_(std::move(seen)) {}

    int Begun() const { return begun_; }

    // What `seen` said as each check ended, in order.
    std::vector<bool> SeenAsChecksEnded() const {
        std::lock_guard guard(mutex_);
        return seenAsEnded_;
    }
    void StopSeeing() {
        std::lock_guard guard(mutex_);
        seen_ = nullptr;
        stopped_.notify_all();
    }

    platform::kernel::HostReachability LastReachability() const override {
        return socket_.LastReachability();
    }
    std::uint64_t CurrentHost() const override { return socket_.CurrentHost(); }
    platform::kernel::IOReturn CheckMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        ++begun_;
        {
            std::unique_lock lock(mutex_);
            platform::WaitFor(lock, stopped_, onTheClock_, [&] { return !seen_; });
        }
        const auto answer = socket_.CheckMatchingServices(className, services);
        std::lock_guard guard(mutex_);
        if (seen_) seenAsEnded_.push_back(seen_());
        return answer;
    }
    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        return socket_.GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane) override {
        return socket_.GetPath(service, plane);
    }
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override {
        return socket_.GetProperty(service, key);
    }
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties) override {
        return socket_.Open(service, type, connection, properties);
    }

  private:
    SocketTransport socket_;
    const platform::Duration onTheClock_;
    std::atomic<int> begun_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::function<bool()> seen_;
    std::vector<bool> seenAsEnded_;
};

class DriverReloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::system::SetPrivilegedRunner(runner_);
        checker_ = DriverChecker::Create(world_.Service().shared_from_this());
        // The packaged driver host, installed below the world's folder.
        updatestest::PutPackagedHost(world_.Root());
        checker_->SetSystemRoot(world_.Root());
        world_.Manager().SetDriverReloader(std::make_shared<DriverReloadHooks>(checker_));
    }
    void TearDown() override {
        if (checks_) checks_->StopSeeing();
        DriverConnection::SetTransport(working_);
        world_.Manager().SetDriverReloader(nullptr);
        platform::system::SetPrivilegedRunner(nullptr);
    }

    // The catalogue's driver for the world's headsets, served as the service serves it.
    void ServeDriver() {
        const auto archive = updatestest::MakeDriverArchive(world_.Root() + "/served.zip", "#!/bin/sh\n");
        world_.Server().Route(std::string(world::kServicePrefix) + "GetDriverContentDto" + world::kDto + "/1",
                              {200, DriverContentAnswer(archive)});
    }
    // The application reaches the driver host at `path` from now on, through its socket.
    static void ReachHostAt(const std::string& path) {
        DriverConnection::SetTransport(testsupport::AnsweringHostTransport(path));
    }
    std::size_t Count(const std::string& banner) const {
        const auto banners = world_.Banners();
        return static_cast<std::size_t>(std::count(banners.begin(), banners.end(), banner));
    }
    // The headset unplugged, and plugged in again 5 s later.
    void PlugAgain(const std::shared_ptr<sim::SimulatedHeadset>& headset) {
        world_.Unplug(headset);
        world_.RunFor(5s);
        world_.Replug(headset);
    }
    // Plugs the headset in again and waits until the device core has told `banner` `times` times.
    void Replug(const std::shared_ptr<sim::SimulatedHeadset>& headset, const std::string& banner,
                std::size_t times) {
        PlugAgain(headset);
        ASSERT_TRUE(world_.RunUntil([&] { return Count(banner) == times && world_.PassEnded(); }, 30s))
            << "told " << Count(banner) << " times";
    }
    // The application reaches the driver host at `path`, whose checks wait `checkWait`.
    static void ReachHostAt(const std::string& path, platform::Duration checkWait) {
        DriverConnection::SetTransport(std::make_shared<platform::kernel::SocketUserClientTransport>(
            path, platform::kernel::SocketUserClientTransport::kReplyTimeout, checkWait));
    }
    std::size_t Installs() const {
        const auto calls = runner_->Calls();
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
            return !call.arguments.empty() && call.arguments.front() == "install";
        }));
    }

    HeadsetWorld world_{0};
    const std::shared_ptr<platform::kernel::UserClientTransport> working_ = DriverConnection::Transport();
    std::shared_ptr<platform::system::FakePrivilegedRunner> runner_ =
        std::make_shared<platform::system::FakePrivilegedRunner>();
    std::shared_ptr<DriverChecker> checker_;
    std::shared_ptr<ChecksTakingTheirTime> checks_;
};

TEST_F(DriverReloadTest, TheHostIsRestartedThroughTheFixedHelperWithArgumentsOnly) {
    world_.Plug(WithoutDriver());
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 1 && world_.PassEnded(); }, 30s));
    const auto call = runner_->Calls().front();
    EXPECT_EQ(call.program, DriverFolder::kHelperProgram);
    EXPECT_EQ(call.arguments, std::vector<std::string>{"restart"});
    EXPECT_FALSE(world_.Manager().IsDriverRefreash());
    // The reload ends the handling of the arrival: the headset is listed when its driver announces it.
    EXPECT_TRUE(world_.Devices().empty());
    EXPECT_EQ(world_.Banners(),
              (std::vector<std::string>{"The driver was installed.",
                                        "Restart the computer to finish the installation."}));
}

TEST_F(DriverReloadTest, AFailedReloadIsFollowedByTheDriverSearchAndNeverRepeated) {
    runner_->AnswerWith({false, 1, {{"message", "Not authorized"}}});
    const auto headset = world_.Plug(WithoutDriver());
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 1 && world_.PassEnded(); }, 30s));
    world_.RunFor(5s);
    PlugAgain(headset);
    // Each arrival searched for a driver; the catalogue has none for these ids.
    const std::string notFound = "Corvane Updater cannot find its headset driver.";
    ASSERT_TRUE(world_.RunUntil([&] { return Count(notFound) == 2 && world_.PassEnded(); }, 30s))
        << "told " << Count(notFound) << " times";
    world_.RunFor(10s);
    EXPECT_EQ(runner_->Calls().size(), 1u) << "one reload per run";
    EXPECT_TRUE(world_.Devices().empty());
    const auto banners = world_.Banners();
    EXPECT_EQ(std::count(banners.begin(), banners.end(), notFound), 2);
    EXPECT_EQ(std::count(banners.begin(), banners.end(), "Restart the computer to finish the installation."),
              0);
}

TEST_F(DriverReloadTest, ArrivalsWhileTheHostKeepsTheUserOutRunNothingPrivilegedAndSayWhatToDo) {
    ServeDriver();
    HostThatServesNobody host(world_.Root() + "/ZyrUSBDriver.sock", HostThatServesNobody::Meets::KeepsOut);
    ReachHostAt(world_.Root() + "/ZyrUSBDriver.sock");
    const std::string told = DriverHostStatus::Why(DriverHostState::AccessRefused);
    EXPECT_NE(told.find("plugdev"), std::string::npos) << told;
    EXPECT_NE(told.find("log in again"), std::string::npos) << told;

    const auto headset = world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return Count(told) == 1 && world_.PassEnded(); }, 30s));
    for (std::size_t arrival = 2; arrival <= 4; ++arrival)
        Replug(headset, told, arrival);

    EXPECT_TRUE(runner_->Calls().empty()) << "no administrator's work lets the user in";
    EXPECT_EQ(world_.Manager().DriverHost(), DriverHostState::AccessRefused);
    EXPECT_EQ(Count("The driver was installed."), 0u);
    EXPECT_TRUE(world_.Devices().empty());
}

TEST_F(DriverReloadTest, ArrivalsWhileTheHostDoesNotAnswerAreToldSoWithinSecondsAndHoldNoOtherArrival) {
    ServeDriver();
    const std::string path = world_.Root() + "/ZyrUSBDriver.sock";
    HostThatServesNobody host(path, HostThatServesNobody::Meets::NeverAnswers);
    // A request of an update would wait the whole reply time-out, far past the test's patience; a check
    // of the host a second (the headsets announced together meet one look however busy the machine).
    ReachHostAt(path, 1s);
    const std::string told = DriverHostStatus::Why(DriverHostState::NotAnswering);
    EXPECT_NE(told.find("runs but does not answer"), std::string::npos) << told;
    EXPECT_NE(told.find("systemctl restart ZyrUSBDriver.service"), std::string::npos) << told;

    // Two headsets come together, told once for both; the first leaves and comes back, told again: no
    // arrival waits for another's.
    const auto first = world_.Plug();
    world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return Count(told) == 1 && world_.PassEnded(); }, 30s));
    Replug(first, told, 2);

    EXPECT_EQ(world_.Manager().DriverHost(), DriverHostState::NotAnswering);
    EXPECT_EQ(Count(DriverHostStatus::Why(DriverHostState::NotRunning)), 0u);
    EXPECT_TRUE(runner_->Calls().empty())
        << "a host that runs is not restarted behind the administrator's back";
    EXPECT_TRUE(world_.Devices().empty());
}

TEST_F(DriverReloadTest, ArrivalsAreToldOfASilentHostByOneCheckEachAtMostAndTheEventPassGoesOnMeanwhile) {
    ServeDriver();
    // A headset listed while the host answered; it leaves while a headset's arrival checks a silent host.
    const auto leaving = world_.Plug();
    ASSERT_TRUE(world_.WaitListed(1));
    const std::weak_ptr<ZyrDevice> listed = world_.Devices().front();
    const std::string path = world_.Root() + "/ZyrUSBDriver.sock";
    HostThatServesNobody host(path, HostThatServesNobody::Meets::NeverAnswers);
    // Each check takes long enough on the clock for a removal's debounce and the pass after it.
    checks_ = std::make_shared<ChecksTakingTheirTime>(path, 10s, [this, listed] {
        const auto devices = world_.Manager().ZyrDevices();
        return std::find(devices.begin(), devices.end(), listed.lock()) != devices.end();
    });
    DriverConnection::SetTransport(checks_);
    const std::string told = DriverHostStatus::Why(DriverHostState::NotAnswering);

    // One arrival, one check; a removal that comes while it is under way is handled meanwhile.
    world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return checks_->Begun() == 1; }, 30s));
    world_.Unplug(leaving);
    ASSERT_TRUE(world_.RunUntil([&] { return Count(told) == 1 && world_.PassEnded(); }, 60s));
    EXPECT_EQ(host.Accepted(), 1);
    EXPECT_EQ(checks_->SeenAsChecksEnded(), std::vector<bool>{false})
        << "the other headset's removal waited for the check";
    EXPECT_TRUE(world_.Devices().empty());

    // Three at once share one check, and are told once: none waits for another's.
    for (int arrival = 0; arrival < 3; ++arrival)
        world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return Count(told) == 2 && world_.PassEnded(); }, 60s));
    EXPECT_EQ(host.Accepted(), 2);
    world_.RunFor(10s);
    EXPECT_EQ(Count(told), 2u) << "one banner for the arrivals told together";

    EXPECT_EQ(world_.Manager().DriverHost(), DriverHostState::NotAnswering);
    EXPECT_TRUE(runner_->Calls().empty())
        << "a host that runs is not restarted behind the administrator's back";
    EXPECT_EQ(Count("The driver was installed."), 0u);
    EXPECT_TRUE(world_.Devices().empty());
}

TEST_F(DriverReloadTest, AStoppedHostIsRestartedOnceUntilItComesBack) {
    ServeDriver();
    const std::string gone = world_.Root() + "/gone/ZyrUSBDriver.sock";
    ReachHostAt(gone);
    const std::string told = DriverHostStatus::Why(DriverHostState::NotRunning);

    // The helper answers, but the host stays down: no "installed", and no second password prompt.
    const auto headset = world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return Count(told) == 1 && world_.PassEnded(); }, 30s));
    for (std::size_t arrival = 2; arrival <= 4; ++arrival)
        Replug(headset, told, arrival);
    ASSERT_EQ(runner_->Calls().size(), 1u);
    EXPECT_EQ(runner_->Calls().front().arguments, std::vector<std::string>{"restart"});
    EXPECT_EQ(Count("The driver was installed."), 0u);
    EXPECT_TRUE(world_.Devices().empty());

    // Back, then stopped again: the next arrival may restart it once more, and this time it comes up.
    DriverConnection::SetTransport(working_);
    ASSERT_TRUE(world_.RunUntil([&] { return world_.Manager().DriverHost() == DriverHostState::Reachable; }));
    ReachHostAt(gone);
    runner_->AfterPrompt([this](const auto&) { DriverConnection::SetTransport(working_); });
    PlugAgain(headset);
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 2 && world_.PassEnded(); }, 30s));
    world_.RunFor(10s);
    EXPECT_EQ(runner_->Calls().size(), 2u);
    EXPECT_EQ(Count("The driver was installed."), 1u);
    EXPECT_EQ(Count(told), 4u);
}

TEST_F(DriverReloadTest, AHeadsetTheHostDoesNotServeHasTheSameDriverVersionInstalledOnce) {
    // The real helper below the world's root, and the catalogue's driver for the headset's ids.
    runner_->RunDirectly(CORVANE_DRIVER_HELPER, {"--root", world_.Root()});
    ServeDriver();
    const std::string loadFailed = MainOf(MessageType::DriverLoadFailed);

    // The first arrival reloads the host, the second installs the driver, and then it is in place.
    const auto headset = world_.Plug(NotServed());
    ASSERT_TRUE(world_.RunUntil([&] { return runner_->Calls().size() == 1 && world_.PassEnded(); }, 30s));
    PlugAgain(headset);
    ASSERT_TRUE(world_.RunUntil([&] { return Installs() == 1 && world_.PassEnded(); }, 60s));
    const auto current = DriverFolder::ReadCurrent(world_.Root());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->version, "3.0.0");
    for (std::size_t arrival = 1; arrival <= 2; ++arrival)
        Replug(headset, loadFailed, arrival);

    EXPECT_EQ(Installs(), 1u) << "3.0.0 is installed once";
    EXPECT_EQ(runner_->Calls().size(), 2u);
    EXPECT_TRUE(world_.Devices().empty());
}

// A headset without its driver has the host reloaded, and the administrator's prompt stays up: another
// headset, served, is listed and taken off the list meanwhile.
TEST_F(DriverReloadTest, OtherHeadsetsAreListedAndRemovedWhileAnAdministratorsPromptIsUp) {
    HeldPrompt prompt(*runner_);
    world_.Plug(WithoutDriver());
    ASSERT_TRUE(world_.RunUntil([&] { return prompt.Up(); }, 30s));

    const auto served = world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return world_.DeviceOf(*served) && world_.PassEnded(); }, 30s))
        << "listed while the prompt is up";
    world_.Unplug(served);
    ASSERT_TRUE(world_.RunUntil([&] { return world_.Devices().empty() && world_.PassEnded(); }, 30s));
    EXPECT_TRUE(prompt.Up());

    prompt.Release();
    ASSERT_TRUE(
        world_.RunUntil([&] { return Count("The driver was installed.") == 1 && world_.PassEnded(); }, 30s));
    EXPECT_EQ(runner_->Calls().size(), 1u);
}

// Two headsets that the host serves only once it has been restarted. The first meets the restart's
// administrator prompt; the second is plugged in while the prompt is up, looked for (not served yet) and
// its decision waits behind the prompt. The restart makes the host serve both: both are listed after the
// one prompt, and the second's decision, taken from a look before the restart, installs nothing and tells
// nothing.
TEST_F(DriverReloadTest, AHeadsetLookedForDuringAnotherOnesRestartIsListedOnceTheRestartServesIt) {
    ServeDriver();
    const LogCapture log;
    std::atomic<bool> restarted{false};
    SteeredWorld steered;
    steered.Looks().HideWhile([&] { return !restarted.load(); });
    HeldPrompt prompt(*runner_, [&] { restarted = true; });
    const auto lookedFor = [&] {
        const auto texts = log.Texts();
        return std::count(texts.begin(), texts.end(),
                          "DeviceManager OnDeviceChanged(): device has Bluetooth class, install drivers");
    };

    const auto first = world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return prompt.Up(); }, 60s));
    const auto second = world_.Plug();
    ASSERT_TRUE(world_.RunUntil([&] { return lookedFor() >= 2; }, 30s));
    // The prompt stays up while the host has had all the time a probe takes.
    world_.RunFor(15s);
    ASSERT_TRUE(prompt.Up());
    EXPECT_FALSE(world_.DeviceOf(*second));

    prompt.Release();
    EXPECT_TRUE(world_.RunUntil(
        [&] { return world_.DeviceOf(*first) && world_.DeviceOf(*second) && world_.PassEnded(); }, 30s))
        << world_.Devices().size() << " listed";
    world_.RunFor(15s);
    EXPECT_EQ(runner_->Calls().size(), 1u) << "one prompt in all";
    EXPECT_EQ(Installs(), 0u);
    for (const auto& banner : world_.Banners()) {
        EXPECT_EQ(banner.find("installing its driver"), std::string::npos) << banner;
        EXPECT_EQ(banner.find("could not install"), std::string::npos) << banner;
    }
    EXPECT_EQ(world_.Devices().size(), 2u);
}

// The program's end while the prompt of a driver installation is up (the restart before it failed): the
// installation's privileged run is ended with the program, and nothing is told of it after.
TEST_F(DriverReloadTest, AnInstallationWhosePromptTheProgramsEndEndedTellsNothing) {
    ServeDriver();
    const std::string prompt = world_.Root() + "/prompt";
    const std::string said = world_.Root() + "/prompt.pid";
    // The restart is refused at once; the installation's prompt waits for an answer that never comes.
    std::ofstream(prompt)
        << "#!/bin/sh\n[ \"$2\" = install ] || exit 1\necho $$ > \"$1.part\" && mv \"$1.part\" "
           "\"$1\"\nexec sleep 600\n";
    std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
    runner_->RunDirectly(prompt, {said});
    world_.Plug(NotServed());
    ASSERT_TRUE(world_.RunUntil([&] { return std::filesystem::exists(said); }, 60s)) << "no prompt came up";
    EXPECT_EQ(Count(Message::Format(MainOf(MessageType::InstallDriversInProgress),
                                    {GlobalInfo::SharedInstance().ProductName().value_or("")})),
              1u);
    const auto told = world_.Banners();

    platform::RequestShutdown();
    // The prompt goes at once; the tests' patience is for a loaded machine's reaping of it.
    EXPECT_TRUE(platform::system::EndPrivilegedRuns(testsupport::kPatience));
    // The main run loop is served: what the pass hands it as it ends is run, and anything told shows.
    EXPECT_TRUE(world_.ServeUntil([&] { return world_.PassEnded(); }));
    EXPECT_EQ(world_.Banners(), told);
    EXPECT_EQ(runner_->Calls().size(), 2u);
    platform::ResetShutdownForTesting();
}

// A headset without its driver unplugged while its look at the host is under way: nothing is restarted
// or installed for it, and nothing is told, whether its removal waited with the answer or was still in
// the listener's debounce when the answer came.
class UnpluggedDuringTheLookTest : public DriverReloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnpluggedDuringTheLookTest, DecidesNothingForIt) {
    const bool removalTold = GetParam();
    SteeredWorld steered;
    steered.Looks().Hold();
    // Two together: the decision for them would be one.
    const auto first = world_.Plug(WithoutDriver());
    const auto second = world_.Plug(WithoutDriver());
    // Announced after the listener's 2 s, handled by the pass a second later: their look waits.
    world_.RunFor(4s);
    ASSERT_GE(steered.Looks().Waiting(), 1);
    world_.Unplug(first);
    world_.Unplug(second);
    if (removalTold) world_.RunFor(4s);

    steered.Looks().Release();
    ASSERT_TRUE(world_.RunUntil([&] { return world_.PassEnded(); }, 30s));
    world_.RunFor(10s);
    EXPECT_TRUE(runner_->Calls().empty()) << "nothing restarted or installed for headsets that left";
    EXPECT_TRUE(world_.Banners().empty());
    EXPECT_TRUE(world_.Manager().IsDriverRefreash()) << "the reload is kept for a headset that stays";
    EXPECT_TRUE(world_.Devices().empty());
}

INSTANTIATE_TEST_SUITE_P(Removal, UnpluggedDuringTheLookTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Told" : "NotYetTold"; });

// A host that does not answer a headset's arrival: its look-up goes unanswered, or it answers the look-up
// and not the walk to the headset's driver that follows (held, turned away busy, the connection closed).
// Each is told once as a host that does not answer, within the check's wait, never as a missing driver:
// nothing is restarted or installed. The headset is listed as soon as a look reaches the host again,
// without a re-plug.
enum class Silence { LookUp, WalkHeld, WalkTurnedAwayBusy, WalkClosed };

class SilentHostTest : public DriverReloadTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilentHostTest, IsToldAsNotAnsweringAndTheHeadsetIsListedOnceALookReachesIt) {
    ServeDriver();
    const std::string path = world_.Root() + "/ZyrUSBDriver.sock";
    std::optional<HostThatServesNobody> silent;
    std::optional<HostThatAnswersOnlyItsLookUp> walkUnanswered;
    switch (GetParam()) {
        case Silence::LookUp:
            silent.emplace(path, HostThatServesNobody::Meets::NeverAnswers);
            break;
        case Silence::WalkHeld:
            walkUnanswered.emplace(path, HostThatAnswersOnlyItsLookUp::Walk::Held);
            break;
        case Silence::WalkTurnedAwayBusy:
            walkUnanswered.emplace(path, HostThatAnswersOnlyItsLookUp::Walk::TurnedAwayBusy);
            break;
        case Silence::WalkClosed:
            walkUnanswered.emplace(path, HostThatAnswersOnlyItsLookUp::Walk::Closed);
            break;
    }
    // An update's request would wait minutes; a check of the host, and the walk after it, a tenth of a
    // second.
    ReachHostAt(path, 100ms);
    const std::string told = DriverHostStatus::Why(DriverHostState::NotAnswering);

    const auto headset = world_.Plug();
    // On a loaded machine a look-up may miss its tenth of a second too: a later look walks.
    ASSERT_TRUE(world_.RunUntil(
        [&] {
            return Count(told) == 1 && world_.PassEnded() &&
                   (!walkUnanswered || walkUnanswered->Walked() > 0);
        },
        30s))
        << "told once, and the walk after the look-up met the host";
    // Asked again every few seconds meanwhile, without a word more.
    world_.RunFor(12s);
    EXPECT_EQ(Count(told), 1u);
    EXPECT_TRUE(runner_->Calls().empty())
        << "a host that runs is not restarted behind the administrator's back";
    EXPECT_EQ(Count("The driver was installed."), 0u);
    EXPECT_TRUE(world_.Devices().empty());

    DriverConnection::SetTransport(working_);
    ASSERT_TRUE(world_.RunUntil([&] { return world_.DeviceOf(*headset) && world_.PassEnded(); }, 30s))
        << "listed once a look reaches the host";
    EXPECT_EQ(world_.Manager().DriverHost(), DriverHostState::Reachable);
    EXPECT_EQ(world_.Devices().size(), 1u);
    EXPECT_TRUE(runner_->Calls().empty());
    EXPECT_EQ(Count(told), 1u);
}

INSTANTIATE_TEST_SUITE_P(Silences, SilentHostTest,
                         ::testing::Values(Silence::LookUp, Silence::WalkHeld, Silence::WalkTurnedAwayBusy,
                                           Silence::WalkClosed),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Silence::LookUp:
                                     return "LookUp";
                                 case Silence::WalkHeld:
                                     return "WalkHeld";
                                 case Silence::WalkTurnedAwayBusy:
                                     return "WalkTurnedAwayBusy";
                                 case Silence::WalkClosed:
                                     return "WalkClosed";
                             }
                             return "";
                         });

// The program's end begins while a headset's look waits for a host that does not answer, with a check
// that would wait ten minutes: the look ends at once, and nothing is decided or shown after it.
TEST_F(DriverReloadTest, TheProgramsEndCutsAPendingLookShortAndNothingIsToldAfterIt) {
    ServeDriver();
    const LogCapture log;
    const std::string path = world_.Root() + "/ZyrUSBDriver.sock";
    HostThatServesNobody host(path, HostThatServesNobody::Meets::NeverAnswers);
    SteeredWorld steered(std::make_shared<platform::kernel::SocketUserClientTransport>(
                             path, platform::kernel::SocketUserClientTransport::kReplyTimeout, 10min),
                         0);
    steered.Looks().Hold();
    world_.Plug();
    world_.Plug();
    // Announced, and handled by the pass: their look waits to ask the host.
    world_.RunFor(4s);
    ASSERT_GE(steered.Looks().Waiting(), 1);

    platform::RequestShutdown();
    steered.Looks().Release();
    EXPECT_TRUE(Eventually([&] { return world_.Manager().DriverHost() == DriverHostState::NotAnswering; }))
        << "the look ended with the program's end";
    EXPECT_TRUE(Eventually([&] {
        return log.Has(
            "DeviceManager OnDeviceChanged(): the program ends, nothing is decided for its driver");
    }));
    EXPECT_TRUE(world_.Banners().empty()) << "nothing is shown once the end began";
    EXPECT_TRUE(runner_->Calls().empty());
    platform::ResetShutdownForTesting();
}

}  // namespace
