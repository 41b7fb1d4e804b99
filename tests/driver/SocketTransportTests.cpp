#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "tests/driver/DriverTestSupport.h"

namespace drivertest {
namespace {

using namespace platform::kernel;

// The application's side talks to the driver instances through the host's Unix-domain socket, as in
// the real deployment; the host side serves them from this process.
class SocketTransportTest : public DriverTest {
  protected:
    void MakeTransport() override {
        backend_ = std::make_unique<InProcessUserClientTransport>(*registry_);
        socketPath_ = Root() + "/ZyrUSBDriver.sock";
        server_ = std::make_unique<UserClientServer>(*backend_, socketPath_, AccessPolicy{});
        ASSERT_TRUE(server_->Start());
        transport_ = std::make_unique<SocketUserClientTransport>(socketPath_);
    }
    void TearDown() override {
        server_.reset();
        backend_.reset();
        DriverTest::TearDown();
    }

    int RawConnection() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
    std::string socketPath_;
};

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
    std::vector<ServiceObject> services;
    ASSERT_EQ(transport_->GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    ASSERT_EQ(services.size(), 1u);
    std::unique_ptr<UserConnection> second;
    ASSERT_EQ(transport_->Open(services[0], zyr::kUserClientType, &second), kIOReturnSuccess);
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

TEST(UserClientServerPolicyTest, OnlyRootTheHostsUserAndTheNamedUsersAndGroupsGetIn) {
    Registry registry;
    InProcessUserClientTransport backend(registry);
    UserClientServer server(backend, "/nonexistent", AccessPolicy{{4242}, {77}});
    const uid_t stranger = ::geteuid() == 5000 ? 5001 : 5000;
    EXPECT_TRUE(server.IsAllowed(0, 0, {}));
    EXPECT_TRUE(server.IsAllowed(::geteuid(), 12345, {}));
    EXPECT_TRUE(server.IsAllowed(4242, 12345, {}));
    EXPECT_TRUE(server.IsAllowed(stranger, 77, {}));
    EXPECT_TRUE(server.IsAllowed(stranger, 12345, {3, 77}));
    EXPECT_FALSE(server.IsAllowed(stranger, 12345, {3, 4}));
}

}  // namespace
}  // namespace drivertest
