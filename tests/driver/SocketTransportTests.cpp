#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "tests/driver/SocketTransportTest.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

using namespace std::chrono_literals;

int CountOf(const char* folder) {
    return static_cast<int>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// The attacks on the block hold for clients in this process and through the socket alike.
class EitherTransportTest : public SocketTransportTest, public ::testing::WithParamInterface<bool> {
  protected:
    void MakeTransport() override {
        if (GetParam())
            SocketTransportTest::MakeTransport();
        else
            DriverTest::MakeTransport();
    }
};

TEST_P(EitherTransportTest, AClientThatShrinksOrGrowsItsBlockCannotHurtTheHost) {
    auto headset = Plug();
    headset->SetPsKey(1, {0x0102});
    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    const int fd = connection->memory->FileDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    for (off_t size : {off_t{0}, off_t{4096}, off_t{6043}, off_t{6045}, off_t{1} << 20})
        EXPECT_NE(::ftruncate(fd, size), 0) << size;
    EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << "nor can the host be kept from answering";
    // Were the block 0 bytes now, the host's next read of it would die of SIGBUS.
    connection->block->size = 64;
    EXPECT_EQ(Request(*connection, zyr::kRequestGetProductString).status, 0);
    EXPECT_STRNE(connection->block->string, "");
    connection->block->psKey = 1;
    EXPECT_EQ(Request(*connection, zyr::kRequestPSRead).status, 0);
    Close(*connection);
}

TEST_P(EitherTransportTest, ABlockIsItsOpenersAloneAndTheNextOneStartsZeroed) {
    auto headset = Plug();
    headset->SetPsKey(1, {0x1234, 0x5678});
    auto first = Open(*headset);
    ASSERT_TRUE(first);
    first->block->psKey = 1;
    ASSERT_EQ(Request(*first, zyr::kRequestPSRead).status, 0);
    ASSERT_EQ(first->block->psCount, 2);
    std::memset(first->block->data, 0x5A, sizeof first->block->data);
    Close(*first);  // the mapping stays with the first client

    auto second = ConnectToTheInstance();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    std::unique_ptr<MappedMemory> memory;
    ASSERT_EQ(second->MapMemory(zyr::kClientSharedMemoryType, &memory), kIOReturnSuccess);
    ASSERT_EQ(memory->Length(), zyr::kClientSharedBlockSize);
    EXPECT_TRUE(std::all_of(memory->Address(), memory->Address() + memory->Length(), [](std::uint8_t byte) {
        return byte == 0;
    })) << "nothing of the first client's path, PS key or data";

    // Neither sees what the other writes from now on.
    memory->Address()[100] = 0xA5;
    first->block->data[200] = 0x3C;
    EXPECT_EQ(first->block->data[100], 0x5A);
    EXPECT_EQ(memory->Address()[200], 0);
    second->CallScalarMethod(zyr::kSelectorCloseUserClient);
    second->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, EitherTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "InProcess"; });

TEST_F(SocketTransportTest, AConnectionMapsItsBlockOnceAndEveryOpenGetsANewOne) {
    auto headset = Plug();
    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    UserConnection& user = *connection->connection;
    std::unique_ptr<MappedMemory> again;
    ASSERT_EQ(user.MapMemory(zyr::kClientSharedMemoryType, &again), kIOReturnSuccess);
    EXPECT_EQ(again->Address(), connection->memory->Address()) << "the mapping it has, not a new one";

    ASSERT_EQ(user.CallScalarMethod(zyr::kSelectorCloseUserClient), kIOReturnSuccess);
    std::unique_ptr<MappedMemory> closed;
    EXPECT_EQ(user.MapMemory(zyr::kClientSharedMemoryType, &closed), kIOReturnNotOpen);
    ASSERT_EQ(user.CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
    std::unique_ptr<MappedMemory> reopened;
    ASSERT_EQ(user.MapMemory(zyr::kClientSharedMemoryType, &reopened), kIOReturnSuccess);
    EXPECT_NE(reopened->Address(), connection->memory->Address()) << "a new open has a new block";
    EXPECT_EQ(reopened->Address()[1034], 0) << "and the path written into the old one is not in it";
    Close(*connection);
}

// A descriptor in flight counts against the host's user until its client reads it; past the limit no
// client of the host would get its block. A client that asks again and again and never reads gets one.
TEST_F(SocketTransportTest, TheBlocksDescriptorCrossesOncePerOpenHoweverOftenAClientAsks) {
    auto first = Plug({}, {1});
    auto second = Plug({}, {2});
    std::vector<ServiceObject> services;
    ASSERT_EQ(transport_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 2u);
    const int flooder = RawConnection();
    std::vector<std::uint8_t> answer;
    auto ask = [&](const wire::Writer& request) { return wire::SendMessage(flooder, request.Data()); };
    auto method = [](std::uint32_t selector) {
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(wire::Op::CallMethod)).U32(selector).U32(0);
        request.Bytes(nullptr, 0).U32(wire::kAbsent).U32(wire::kAbsent);
        return request;
    };
    wire::Writer map;
    map.U8(static_cast<std::uint8_t>(wire::Op::MapMemory)).U32(zyr::kClientSharedMemoryType);
    const wire::Writer open = OpenRequest(services[0]);
    ASSERT_TRUE(ask(open) && wire::ReceiveMessage(flooder, answer));
    ASSERT_TRUE(ask(method(zyr::kSelectorOpenUserClient)) && wire::ReceiveMessage(flooder, answer));

    // Asked for again and again, then through new opens, none of it read.
    constexpr int kMaps = 40;
    constexpr int kReopens = 10;
    for (int i = 0; i < kMaps; ++i)
        ASSERT_TRUE(ask(map));
    for (int i = 0; i < kReopens; ++i)
        ASSERT_TRUE(ask(method(zyr::kSelectorCloseUserClient)) && ask(method(zyr::kSelectorOpenUserClient)) &&
                    ask(map));

    // Every answer waits unread (24 bytes each: the length, then a map's result, length and
    // generation, or a call's result, counts and generation).
    constexpr int kAnswerBytes = 24;
    ASSERT_TRUE(testsupport::Eventually([&] {
        int queued = 0;
        return ::ioctl(flooder, FIONREAD, &queued) == 0 && queued == (kMaps + 3 * kReopens) * kAnswerBytes;
    }));

    // Meanwhile another client maps its block.
    auto other = Open(*first);
    if (!other) other = Open(*second);
    ASSERT_TRUE(other) << "the other client's open and mapping went through";
    other->block->size = 64;
    EXPECT_EQ(Request(*other, zyr::kRequestGetProductString).status, 0);
    Close(*other);

    int passed = 0;
    // The result of the next answer; a descriptor that came with it is counted.
    auto take = [&] {
        int fd = -1;
        std::uint32_t result = 0xFFFFFFFF;
        if (!wire::ReceiveMessage(flooder, answer, &fd)) return result;
        if (fd >= 0) {
            ++passed;
            ::close(fd);
        }
        wire::Reader reader(answer);
        reader.U32(result);
        return result;
    };
    for (int i = 0; i < kMaps; ++i)
        EXPECT_EQ(take(), kIOReturnSuccess);
    EXPECT_EQ(passed, 1) << "one descriptor for the open, the mapping kept for the rest";
    for (int i = 0; i < kReopens; ++i) {
        EXPECT_EQ(take(), kIOReturnSuccess);
        EXPECT_EQ(take(), kIOReturnSuccess);
        EXPECT_EQ(take(), kIOReturnBusy) << "a new open's block, refused while answers lay unread";
    }
    EXPECT_EQ(passed, 1);
    EXPECT_TRUE(KernelLog::Shared().Contains("its earlier answers are unread"));

    // Read up, the client gets the block of its latest open.
    ASSERT_TRUE(ask(map));
    EXPECT_EQ(take(), kIOReturnSuccess);
    EXPECT_EQ(passed, 2);
    ::close(flooder);
}

TEST_F(SocketTransportTest, TwoThousandSilentClientsAndANormalOneIsStillServed) {
    auto headset = Plug();
    constexpr int kSilent = 2000;
    // Room for the silent clients' descriptors and for what the host may hold, not for a descriptor
    // and a thread of the host per client.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto needed = static_cast<rlim_t>(CountOf("/proc/self/fd") + kSilent + limits_.maxClients + 64);
    if (saved.rlim_max < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
    rlimit fitted = saved;
    fitted.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fitted), 0);
    const int threads = CountOf("/proc/self/task");
    const auto decided = [&] {
        const auto counts = server_->GetCounts();
        return counts.served + counts.turnedAway;
    };
    const std::size_t before = decided();

    std::vector<int> silent;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < kSilent; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
        const timeval bound{60, 0};  // a connect waits in the queue at most this long
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << "client " << i << ": the host stopped taking clients in";
    }
    EXPECT_LE(server_->Clients(), 2 * limits_.maxClients) << "those let go count until their threads end";
    EXPECT_LE(CountOf("/proc/self/task"), threads + static_cast<int>(limits_.maxClients) + 2);

    // A connect returns once the host's queue holds it: the normal client comes after the host has
    // taken every silent one in and its workers have them (a newcomer not yet served is never let go).
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return decided() == before + kSilent && server_->Waiting() == 0; }, testsupport::kPatience));
    auto connection = Open(*headset);
    ASSERT_TRUE(connection) << "a normal client is served";
    connection->block->size = 64;
    EXPECT_EQ(Request(*connection, zyr::kRequestGetProductString).status, 0);
    Close(*connection);
    for (int fd : silent)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

class ShortIdleTimeOutTest : public SocketTransportTest {
  protected:
    ShortIdleTimeOutTest() { limits_.idleTimeout = 300ms; }
};

TEST_F(ShortIdleTimeOutTest, AClientThatHoldsTheDriverSilentlyLosesIt) {
    auto headset = Plug();
    auto holder = Open(*headset);
    ASSERT_TRUE(holder);
    // Nothing more from the holder: after the time-out the next client gets the driver.
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            auto next = Open(*headset);
            if (next) Close(*next);
            return next.has_value();
        },
        60s));
    EXPECT_GE(server_->GetCounts().dropped, 1u);
    EXPECT_EQ(Request(*holder, zyr::kRequestIsInDFUMode).call, kIOReturnNotAttached);
}

TEST_F(SocketTransportTest, WholeUpdateThroughTheSocketArrivesByteForByte) {
    auto headset = Plug();
    const auto image = TestImage(300 * 1024, 7);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartReconfiguring).status, StatusOf(kIOReturnNoDevice));
    Quiet();
    ASSERT_EQ(headset->Mode(), sim::HeadsetMode::Dfu);

    auto connection = Open(*headset);
    ASSERT_TRUE(connection) << "the walk finds the instance by its path through the socket";
    const std::uint16_t blocks =
        static_cast<std::uint16_t>((image.size() + zyr::DFU_XFER_SIZE - 1) / zyr::DFU_XFER_SIZE);
    EXPECT_EQ(Request(*connection, zyr::kRequestIsInDFUMode).status, 0);
    for (std::uint16_t block = 0; block < blocks; ++block) {
        // The shared block is the driver's own memory, mapped here from the memory file it was passed.
        const std::size_t offset = std::size_t{block} * zyr::DFU_XFER_SIZE;
        const std::size_t count = std::min(zyr::DFU_XFER_SIZE, image.size() - offset);
        std::memcpy(connection->block->data, image.data() + offset, count);
        connection->block->size = static_cast<std::uint16_t>(count);
        connection->block->block = block;
        ASSERT_EQ(Request(*connection, zyr::kRequestDFUWrite).status, 0) << "block " << block;
    }
    connection->block->size = 0;
    connection->block->block = blocks;
    RequestWhileClockRuns(*connection, zyr::kRequestDFUWrite);
    Close(*connection);
    EXPECT_EQ(RequestTo(*headset, zyr::kRequestStartVerifying).status, StatusOf(kIOReturnNoDevice));
    Quiet();
    EXPECT_EQ(headset->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(headset->Firmware(), image);
}

TEST_F(SocketTransportTest, OpenIsExclusiveUntilTheClientCloses) {
    auto headset = Plug();
    auto first = Open(*headset);
    ASSERT_TRUE(first);
    auto second = ConnectToTheInstance();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnExclusiveAccess);
    second->Close();
    Close(*first);
    EXPECT_TRUE(Open(*headset)) << "after the close the next client gets in";
}

TEST_F(SocketTransportTest, ClientThatVanishesWithoutClosingReleasesTheDriver) {
    auto headset = Plug();
    {
        auto dying = Open(*headset);
        ASSERT_TRUE(dying);
        dying->memory.reset();
        dying->connection.reset();  // the socket closes without a close request: the client died
    }
    ASSERT_TRUE(testsupport::Eventually([&] {
        auto next = Open(*headset);
        if (next) Close(*next);
        return next.has_value();
    }));
}

TEST_F(SocketTransportTest, GarbageOnTheSocketIsDroppedAndTheHostKeepsServing) {
    auto headset = Plug();
    const std::vector<std::vector<std::uint8_t>> garbage = {
        {},                                    // an empty message
        {0x63},                                // an unknown operation
        {0x04, 0x01},                          // an open cut short
        {0x05, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF},  // a method call without an open connection
        {0x01, 0xFF, 0xFF, 0xFF, 0x7F},        // a text longer than the message
    };
    for (const auto& message : garbage) {
        const int fd = RawConnection();
        wire::SendMessage(fd, message);
        std::vector<std::uint8_t> answer;
        EXPECT_FALSE(wire::ReceiveMessage(fd, answer)) << "the host hangs up instead of answering";
        ::close(fd);
    }
    const int oversized = RawConnection();
    const std::uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0x7F};  // announces 2 GiB
    ASSERT_EQ(::send(oversized, header, sizeof header, MSG_NOSIGNAL), 4);
    std::vector<std::uint8_t> answer;
    EXPECT_FALSE(wire::ReceiveMessage(oversized, answer));
    ::close(oversized);

    auto connection = Open(*headset);
    ASSERT_TRUE(connection);
    Close(*connection);
}

class TwoPlacesTest : public SocketTransportTest {
  protected:
    TwoPlacesTest() { limits_.maxClients = 2; }
    bool LookUp() {
        std::vector<ServiceObject> services;
        return transport_->GetMatchingServices(zyr::kDriverClassName, &services) == kIOReturnSuccess;
    }
    // Whether the connection still has its driver: a request goes through and is carried out.
    static bool Holds(Connection& connection) {
        connection.block->size = 64;
        const Answer answer = Request(connection, zyr::kRequestGetProductString);
        return answer.call == kIOReturnSuccess && answer.status == 0;
    }
};

TEST_F(TwoPlacesTest, AClientThatHoldsTheDriverIsNeverDroppedForANewcomer) {
    auto first = Plug({}, {1});
    auto second = Plug({}, {2});
    auto holder = Open(*first);
    ASSERT_TRUE(holder);
    // The holder was heard from before the silent client came: a newcomer must still not take its place.
    // Taken in and taken up by a worker: a connect returns while the host's queue still holds it.
    const std::size_t served = server_->GetCounts().served;
    const int silent = RawConnection();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return server_->GetCounts().served == served + 1 && server_->Waiting() == 0; }));
    EXPECT_TRUE(LookUp()) << "the silent client makes room";
    EXPECT_TRUE(Holds(*holder)) << "the holder keeps the driver";
    ::close(silent);

    // With every place held by a client that has a driver open, a newcomer is turned away at once.
    auto other = Open(*second);
    ASSERT_TRUE(other);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(LookUp());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_GE(server_->GetCounts().turnedAway, 1u);
    EXPECT_TRUE(Holds(*holder));
    EXPECT_TRUE(Holds(*other));
    Close(*holder);
    Close(*other);
    EXPECT_TRUE(LookUp()) << "closed, they hold nothing any more";
}

TEST_F(SocketTransportTest, AnAnswerIsAsLongAsTheMethodsRealOutput) {
    auto headset = Plug();
    std::vector<ServiceObject> services;
    ASSERT_EQ(transport_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);
    const int fd = RawConnection();
    const wire::Writer open = OpenRequest(services[0]);
    std::vector<std::uint8_t> answer;
    ASSERT_TRUE(wire::SendMessage(fd, open.Data()) && wire::ReceiveMessage(fd, answer));
    // selector, the room asked for the record out, what the call answers, the answer's structure.
    auto call = [&](std::uint32_t selector, std::uint32_t room) {
        const zyr::MySampleStruct record{zyr::kRequestIsInDFUMode, 0};
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(wire::Op::CallMethod)).U32(selector).U32(0);
        if (selector == zyr::kSelectorStructIStructO)
            request.Bytes(&record, sizeof record);
        else
            request.Bytes(nullptr, 0);
        request.U32(0xFFFFFFFFu).U32(room);
        std::vector<std::uint8_t> reply;
        EXPECT_TRUE(wire::SendMessage(fd, request.Data()) && wire::ReceiveMessage(fd, reply));
        wire::Reader reader(reply);
        std::uint32_t result = 0;
        std::uint32_t scalars = 0;
        std::vector<std::uint8_t> structure;
        EXPECT_TRUE(reader.U32(result) && reader.U32(scalars) && reader.Bytes(structure));
        return std::make_tuple(result, structure.size(), reply.size());
    };
    constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no structure out asked for
    struct Case {
        const char* name;
        std::uint32_t selector;
        std::uint32_t room;
        IOReturn result;
        std::size_t structure;
    };
    const Case cases[] = {
        {"a request before the open", zyr::kSelectorStructIStructO, 4, kIOReturnNotOpen, 0},
        {"the open", zyr::kSelectorOpenUserClient, kNone, kIOReturnSuccess, 0},
        {"room far beyond the record", zyr::kSelectorStructIStructO, 512 * 1024, kIOReturnBadArgument, 0},
        {"room for the record", zyr::kSelectorStructIStructO, 4, kIOReturnSuccess, 4},
    };
    for (const auto& each : cases) {
        const auto [result, structure, size] = call(each.selector, each.room);
        EXPECT_EQ(result, static_cast<std::uint32_t>(each.result)) << each.name;
        EXPECT_EQ(structure, each.structure) << each.name;
        EXPECT_LT(size, 64u) << each.name;
    }
    ::close(fd);
}

TEST(UserClientServerPolicyTest, OnlyRootTheHostsUserAndTheNamedUsersAndGroupsGetIn) {
    Registry registry;
    InProcessUserClientTransport backend(registry);
    UserClientServer server(backend, "/nonexistent", AccessPolicy{{4242}, {77}});
    const uid_t stranger = ::geteuid() == 5000 ? 5001 : 5000;
    EXPECT_TRUE(server.IsAllowed(0, {}));
    EXPECT_TRUE(server.IsAllowed(::geteuid(), {}));
    EXPECT_TRUE(server.IsAllowed(4242, {}));
    EXPECT_TRUE(server.IsAllowed(stranger, {3, 77}));
    EXPECT_FALSE(server.IsAllowed(stranger, {3, 4}));
    EXPECT_FALSE(server.IsAllowed(stranger, {}));
}

}  // namespace
}  // namespace drivertest
