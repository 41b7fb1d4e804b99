#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "tests/driver/DriverTestSupport.h"

namespace drivertest {

using namespace platform::kernel;

// An Open of a user client of `service`, as a bare client of the socket sends it.
inline wire::Writer OpenRequest(const ServiceObject& service) {
    wire::Writer open;
    open.U8(static_cast<std::uint8_t>(wire::Op::Open))
        .U64(service.entryId)
        .Text(service.className)
        .U32(zyr::kUserClientType)
        .U32(0);
    return open;
}

// The application's side talks to the driver instances through the host's Unix-domain socket, as in
// the real deployment; the host side serves them from this process.
class SocketTransportTest : public DriverTest {
  protected:
    void MakeTransport() override {
        backend_ = std::make_unique<InProcessUserClientTransport>(*registry_);
        socketPath_ = Root() + "/ZyrUSBDriver.sock";
        StartHost();
        transport_ = std::make_unique<SocketUserClientTransport>(socketPath_);
    }
    // A host serving on the socket with the limits of the test.
    void StartHost() {
        server_ = std::make_unique<UserClientServer>(*backend_, socketPath_, AccessPolicy{}, limits_);
        ASSERT_TRUE(server_->Start());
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

    // A connection (not yet opened) to the one driver instance there is.
    std::unique_ptr<UserConnection> ConnectToTheInstance() {
        std::vector<ServiceObject> services;
        std::unique_ptr<UserConnection> connection;
        if (transport_->GetMatchingServices(zyr::kDriverClassName, &services) == kIOReturnSuccess &&
            services.size() == 1)
            transport_->Open(services[0], zyr::kUserClientType, &connection);
        return connection;
    }

    ServerLimits limits_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
    std::string socketPath_;
};

}  // namespace drivertest
