// Two applications on one machine (two users' programs) share the driver host and a headset: a request
// that finds the headset's driver open for the other waits for it, and an update holds the headset's port
// so that nothing of the other reaches the headset until it has ended.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "native/DriverConnection.h"
#include "native/TestEngineAgent.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/kernel/UserClientServer.h"
#include "tests/driver/SocketTransportTest.h"
#include "tests/support/ForwardingTransport.h"
#include "tests/support/HostTransport.h"
#include "tests/support/TestEnvironment.h"

namespace drivertest {
namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using testsupport::Eventually;

class SharedHostTest : public SocketTransportTest {
  protected:
    void MakeTransport() override {
        backend_ = std::make_unique<InProcessUserClientTransport>(*registry_);
        socketPath_ = Root() + "/ZyrUSBDriver.sock";
        StartHost();
        // This application: the walks of the PS-key client and the DFU loader go this way.
        application_ = testsupport::AnsweringHostTransport(socketPath_);
        DriverConnection::SetTransport(application_);
        transport_ = std::make_unique<testsupport::ForwardingTransport>(application_);
        other_ = testsupport::AnsweringHostTransport(socketPath_);
    }
    void TearDown() override {
        DriverConnection::SetTransport(nullptr);
        transport_.reset();
        other_.reset();
        application_.reset();
        SocketTransportTest::TearDown();
    }

    // The headset's instance, opened by the other application (method 0 refused or not).
    std::unique_ptr<UserConnection> OtherOpens(const sim::SimulatedHeadset& headset, IOReturn* opened) {
        std::vector<ServiceObject> services;
        EXPECT_EQ(other_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
        for (const auto& service : services) {
            if (other_->GetPath(service) != headset.EntryPath() + "/" + zyr::kDriverClassName) continue;
            std::unique_ptr<UserConnection> connection;
            *opened = other_->Open(service, zyr::kUserClientType, &connection);
            if (*opened == kIOReturnSuccess)
                *opened = connection->CallScalarMethod(zyr::kSelectorOpenUserClient);
            return connection;
        }
        *opened = kIOReturnNotFound;
        return nullptr;
    }

    static int ReadKey(const sim::SimulatedHeadset& headset, std::uint16_t key,
                       std::vector<std::uint16_t>* words = nullptr) {
        std::array<std::uint16_t, TestEngineAgent::kMaxReadWords> read{};
        std::uint16_t count = 0;
        const int result = PSReadFunc(headset.EntryPath(), key, read, count);
        if (words) words->assign(read.begin(), read.begin() + count);
        return result;
    }

    // Until a walk pauses before it tries the instance again (its first pause is 20 ms, on the clock).
    bool AWalkWaits() {
        const auto until = Clock().Now() + 20ms;
        return Eventually([&] { return Clock().HasWaiterUntil(until); });
    }

    // Until the host has let every port go: it hears of a closed hold as its worker wakes.
    bool PortsLetGo() {
        return Eventually([&] { return server_->HeldPorts() == 0; });
    }

    // What the host answers an open that names no application (one of an older program).
    IOReturn OpenWithoutToken(const ServiceObject& service) {
        const int fd = RawConnection();
        std::vector<std::uint8_t> answer;
        std::uint32_t result = 0;
        EXPECT_TRUE(wire::SendMessage(fd, OpenRequest(service).Data()) && wire::ReceiveMessage(fd, answer));
        wire::Reader reader(answer);
        EXPECT_TRUE(reader.U32(result));
        ::close(fd);
        return static_cast<IOReturn>(result);
    }

    std::shared_ptr<SocketUserClientTransport> application_;
    std::shared_ptr<SocketUserClientTransport> other_;
};

TEST(UsbLocationTest, APathNamesTheLocationOfItsDeviceInEveryModeAndNothingElse) {
    const struct {
        const char* path;
        std::optional<std::uint32_t> location;
    } cases[] = {
        {"IOService:/UsbBus@1/Zyr Headset@1200000", 0x1200000},
        {"IOService:/UsbBus@1/Zyr Headset DFU@1200000/ZyrCorp_ZyrUSBDriver", 0x1200000},
        {"IOService:/UsbBus@3/IOUSBHostDevice@3120000/IOUSBHostInterface@1", 0x3120000},
        {"IOService:/UsbBus@1", std::nullopt},
        {"IOService:/UsbBus@1/Zyr Headset", std::nullopt},
        {"IOService:/UsbBus@1/Zyr Headset@12x0000", std::nullopt},
        {"IOService:/UsbBus@1/Zyr Headset@", std::nullopt},
        {"IOService:/Other@1/Zyr Headset@1200000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& each : cases)
        EXPECT_EQ(UsbLocationIdOfPath(each.path), each.location) << each.path;
}

// The other's request may take as long as any request may (kLongestUserCall): a read waits that long for it.
TEST_F(SharedHostTest, AReadWaitsForTheOtherApplicationsOpenAndNeverTakesItForNoInstance) {
    auto headset = Plug();
    headset->SetPsKey(1, {0x0102, 0x0304});
    for (const platform::Duration openFor : {platform::Duration::zero(), kLongestUserCall - 1s}) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(openFor).count()) +
                     " s after the read began");
        IOReturn opened = 0;
        auto held = OtherOpens(*headset, &opened);
        ASSERT_EQ(opened, kIOReturnSuccess);

        const auto asked = Clock().Now();
        std::vector<std::uint16_t> words;
        auto read = std::async(std::launch::async, [&] { return ReadKey(*headset, 1, &words); });
        ASSERT_TRUE(AWalkWaits()) << "the read went on without the instance";
        if (openFor > platform::Duration::zero()) {
            // Woken, it tries again and pauses once more (its second pause is 40 ms), or gives up.
            Clock().Advance(asked + openFor - Clock().Now());
            const auto paused = Clock().Now() + 40ms;
            ASSERT_TRUE(Eventually([&] {
                return Clock().HasWaiterUntil(paused) || read.wait_for(0s) == std::future_status::ready;
            }));
        }
        EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the read gave up on the other's open";
        held->CallScalarMethod(zyr::kSelectorCloseUserClient);
        held->Close();
        EXPECT_EQ(WithClockRunning<int>([&] { return read.get(); }, 50ms), 0);
        EXPECT_EQ(words, (std::vector<std::uint16_t>{0x0102, 0x0304}));
    }
}

TEST_F(SharedHostTest, AnInstanceHeldLongerThanARequestMayTakeIsBusyNotMissing) {
    auto headset = Plug();
    IOReturn opened = 0;
    auto held = OtherOpens(*headset, &opened);
    ASSERT_EQ(opened, kIOReturnSuccess);
    EXPECT_EQ(WithClockRunning<int>([&] { return ReadKey(*headset, 1); }, 5s), kIOReturnExclusiveAccess);
}

TEST_F(SharedHostTest, ASecondCallerOfThisApplicationSkipsTheInstanceItsFirstHolds) {
    auto headset = Plug();
    std::vector<ServiceObject> services;
    ASSERT_EQ(DriverConnection::LookUp(&services), kIOReturnSuccess);
    int inner = 0;
    const int matched = DriverConnection::Walk(services, headset->EntryPath(), DriverConnection::Silent(),
                                               [&](UserConnection&) {
                                                   inner = ReadKey(*headset, 1);
                                                   return true;
                                               });
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(inner, -1) << "two steps of one application never wait on each other";
}

TEST_F(SharedHostTest, TheDriverCheckTakesAnInstanceInUseOrHeldForServedAndNeverWaits) {
    auto headset = Plug();
    std::vector<ServiceObject> services;
    ASSERT_EQ(DriverConnection::LookUp(&services), kIOReturnSuccess);
    IOReturn opened = 0;
    auto held = OtherOpens(*headset, &opened);
    ASSERT_EQ(opened, kIOReturnSuccess);
    EXPECT_EQ(DriverConnection::CheckServes(services, headset->EntryPath()), DriverConnection::Served::InUse);
    held->Close();

    HoldAnswer answer = HoldAnswer::NotHeld;
    auto hold = other_->HoldPort(headset->LocationId(), &answer);
    ASSERT_EQ(answer, HoldAnswer::Held);
    EXPECT_EQ(DriverConnection::CheckServes(services, headset->EntryPath()),
              DriverConnection::Served::HeldElsewhere);
    hold.reset();
    ASSERT_TRUE(PortsLetGo());
    EXPECT_EQ(DriverConnection::CheckServes(services, headset->EntryPath()), DriverConnection::Served::Yes);
}

TEST_F(SharedHostTest, AHeldPortKeepsEveryOtherApplicationAwayInEveryModeOfItsHeadset) {
    auto headset = Plug();
    auto neighbour = Plug({}, {3});
    headset->SetPsKey(1, {7});
    HoldAnswer answer = HoldAnswer::NotHeld;
    auto hold = DriverConnection::HoldForUpdate(headset->EntryPath(), &answer);
    ASSERT_EQ(answer, HoldAnswer::Held);
    ASSERT_EQ(server_->HeldPorts(), 1u);

    // The other application: its reads, its open, its own hold, and an open that names no application.
    const auto before = headset->Requests().size();
    IOReturn opened = 0;
    EXPECT_FALSE(OtherOpens(*headset, &opened));
    EXPECT_EQ(opened, kIOReturnHeldElsewhere);
    HoldAnswer its = HoldAnswer::NotHeld;
    EXPECT_FALSE(other_->HoldPort(headset->LocationId(), &its));
    EXPECT_EQ(its, HoldAnswer::HeldElsewhere);
    std::vector<ServiceObject> services;
    ASSERT_EQ(other_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    for (const auto& service : services) {
        if (other_->GetPath(service) != headset->EntryPath() + "/" + zyr::kDriverClassName) continue;
        std::unique_ptr<UserConnection> connection;
        EXPECT_EQ(other_->Open(service, zyr::kUserClientType, &connection), kIOReturnHeldElsewhere);
        EXPECT_EQ(OpenWithoutToken(service), kIOReturnHeldElsewhere);
    }
    EXPECT_EQ(headset->Requests().size(), before) << "nothing of the other application reached the headset";
    // Its neighbour at another port is the other's as before.
    EXPECT_TRUE(OtherOpens(*neighbour, &opened));
    EXPECT_EQ(opened, kIOReturnSuccess);

    // This application's own requests go on, through the restart into the update mode and in it.
    std::vector<std::uint16_t> words;
    EXPECT_EQ(ReadKey(*headset, 1, &words), 0);
    EXPECT_EQ(words, std::vector<std::uint16_t>{7});
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartReconfiguring).call, kIOReturnSuccess);
    Quiet();
    ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);
    EXPECT_FALSE(OtherOpens(*headset, &opened));
    EXPECT_EQ(opened, kIOReturnHeldElsewhere) << "the same port in the update mode";
    auto own = Open(*headset);
    ASSERT_TRUE(own);
    Close(*own);

    hold.reset();
    ASSERT_TRUE(PortsLetGo());
    auto after = OtherOpens(*headset, &opened);
    EXPECT_EQ(opened, kIOReturnSuccess) << "the port is the other's again once the update let it go";
}

// A hold is taken only as asked: for a port, by an application's token, on a session that has no driver
// open. The host carries out nothing of another request (it ends its session, as for any message it cannot
// read). A session holds one port at a time.
TEST_F(SharedHostTest, AHoldIsTakenOnlyAsAskedAndOnePortASession) {
    auto headset = Plug();
    auto neighbour = Plug({}, {3});
    const std::uint32_t location = headset->LocationId();
    const auto hold = [](std::uint32_t at, std::optional<std::size_t> tokenSize) {
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(wire::Op::Hold)).U32(at);
        const std::vector<std::uint8_t> token(tokenSize.value_or(0), 0x5A);
        if (tokenSize) request.Bytes(token.data(), token.size());
        return request;
    };
    // The host's answer to `request` on the session `fd`: its result, or none when it ended the session.
    const auto answerTo = [](int fd, const wire::Writer& request) -> std::optional<IOReturn> {
        std::vector<std::uint8_t> answer;
        std::uint32_t result = 0;
        if (!wire::SendMessage(fd, request.Data()) || !wire::ReceiveMessage(fd, answer)) return std::nullopt;
        wire::Reader reader(answer);
        if (!reader.U32(result)) return std::nullopt;
        return static_cast<IOReturn>(result);
    };
    const struct {
        const char* name;
        wire::Writer request;
    } refused[] = {
        {"no token", hold(location, std::nullopt)},
        {"a short token", hold(location, wire::kApplicationTokenSize - 1)},
        {"a long token", hold(location, wire::kApplicationTokenSize + 1)},
        {"no port", hold(0, wire::kApplicationTokenSize)},
    };
    for (const auto& each : refused) {
        const int fd = RawConnection();
        EXPECT_EQ(answerTo(fd, each.request), std::nullopt) << each.name;
        ::close(fd);
        EXPECT_EQ(server_->HeldPorts(), 0u) << each.name;
    }
    // A session with the headset's driver open.
    std::vector<ServiceObject> services;
    ASSERT_EQ(other_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    int fd = RawConnection();
    bool opened = false;
    for (const auto& service : services)
        if (other_->GetPath(service) == headset->EntryPath() + "/" + zyr::kDriverClassName)
            opened = answerTo(fd, OpenRequest(service)) == kIOReturnSuccess;
    ASSERT_TRUE(opened);
    EXPECT_EQ(answerTo(fd, hold(location, wire::kApplicationTokenSize)), std::nullopt) << "a driver open";
    ::close(fd);
    EXPECT_EQ(server_->HeldPorts(), 0u);

    // Asked for another port, a session lets the first go.
    fd = RawConnection();
    ASSERT_EQ(answerTo(fd, hold(location, wire::kApplicationTokenSize)), kIOReturnSuccess);
    ASSERT_EQ(answerTo(fd, hold(neighbour->LocationId(), wire::kApplicationTokenSize)), kIOReturnSuccess);
    EXPECT_EQ(server_->HeldPorts(), 1u);
    IOReturn its = 0;
    EXPECT_TRUE(OtherOpens(*headset, &its));
    EXPECT_EQ(its, kIOReturnSuccess) << "the first port is free again";
    EXPECT_FALSE(OtherOpens(*neighbour, &its));
    EXPECT_EQ(its, kIOReturnHeldElsewhere);
    ::close(fd);
    EXPECT_TRUE(PortsLetGo());
}

TEST_F(SharedHostTest, AHoldEndsWithItsApplicationOrItsSilenceAndIsRenewedOnANewHost) {
    auto headset = Plug();
    HoldAnswer answer = HoldAnswer::NotHeld;
    {
        // An application that ends: its connection closes with it.
        const auto ending = testsupport::AnsweringHostTransport(socketPath_);
        auto hold = ending->HoldPort(headset->LocationId(), &answer);
        ASSERT_EQ(answer, HoldAnswer::Held);
        EXPECT_EQ(server_->HeldPorts(), 1u);
    }
    EXPECT_TRUE(PortsLetGo());

    // A host restarted under a hold is asked again at the next renewal.
    application_->SetHoldRenewal(20ms);
    auto hold = application_->HoldPort(headset->LocationId(), &answer);
    ASSERT_EQ(answer, HoldAnswer::Held);
    server_.reset();
    StartHost();
    EXPECT_TRUE(Eventually([&] { return server_->HeldPorts() == 1; }));
    hold.reset();

    // One that falls silent is let go, as a client holding a driver is.
    server_.reset();
    limits_.idleTimeout = 200ms;
    StartHost();
    application_->SetHoldRenewal(std::chrono::hours(1));
    hold = application_->HoldPort(headset->LocationId(), &answer);
    ASSERT_EQ(answer, HoldAnswer::Held);
    EXPECT_TRUE(PortsLetGo());
    IOReturn opened = 0;
    EXPECT_TRUE(OtherOpens(*headset, &opened));
    EXPECT_EQ(opened, kIOReturnSuccess);
}

class SharedHostTwoPlacesTest : public SharedHostTest {
  protected:
    SharedHostTwoPlacesTest() { limits_.maxClients = 2; }
};

// A session that holds a port for an update is never let go to make room for a newcomer, however long it
// has been silent: a silent client that holds nothing is.
TEST_F(SharedHostTwoPlacesTest, ASessionThatHoldsAPortKeepsItsPlace) {
    auto headset = Plug();
    HoldAnswer answer = HoldAnswer::NotHeld;
    auto hold = application_->HoldPort(headset->LocationId(), &answer);
    ASSERT_EQ(answer, HoldAnswer::Held);
    // Taken in and taken up by a worker: a connect returns while the host's queue still holds it.
    const std::size_t served = server_->GetCounts().served;
    const int silent = RawConnection();
    ASSERT_TRUE(
        Eventually([&] { return server_->GetCounts().served == served + 1 && server_->Waiting() == 0; }));
    std::vector<ServiceObject> services;
    EXPECT_EQ(other_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess)
        << "the silent client makes room";
    EXPECT_EQ(server_->HeldPorts(), 1u) << "the hold was let go for a newcomer";
    IOReturn opened = 0;
    EXPECT_FALSE(OtherOpens(*headset, &opened));
    EXPECT_EQ(opened, kIOReturnHeldElsewhere);
    ::close(silent);
}

TEST_F(SharedHostTest, AHostThatKnowsNoHoldsHoldsNothingAndTheUpdateGoesOn) {
    auto headset = Plug();
    // An older host ends the connection at a message it does not know, without a word.
    const std::string older = Root() + "/older.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, older.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread host([&] {
        const int client = ::accept(listener, nullptr, nullptr);
        std::vector<std::uint8_t> message;
        wire::ReceiveMessage(client, message);
        ::close(client);
    });
    SocketUserClientTransport transport(older);
    HoldAnswer answer = HoldAnswer::Held;
    EXPECT_FALSE(transport.HoldPort(headset->LocationId(), &answer));
    EXPECT_EQ(answer, HoldAnswer::NotHeld);
    EXPECT_EQ(transport.LastReachability(), HostReachability::Reachable) << "the host is not taken for gone";
    host.join();
    ::close(listener);
}

}  // namespace
}  // namespace drivertest
