#pragma once

#include <string>

#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

// The user side talking to the ZyrUSBDriver host over its Unix-domain socket. Each query is one short
// exchange; each open connection has a socket of its own, so the host sees a client that dies as a
// closed socket. Mapped memory arrives as a memory file and is mapped here.
class SocketUserClientTransport final : public UserClientTransport {
  public:
    explicit SocketUserClientTransport(std::string socketPath);

    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override;
    std::optional<std::string> GetPath(const ServiceObject& service,
                                       std::string_view plane = "IOService") override;
    std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) override;
    IOReturn Open(const ServiceObject& service, std::uint32_t type,
                  std::unique_ptr<UserConnection>* connection, const PropertyTable& properties = {}) override;

    const std::string& SocketPath() const { return socketPath_; }

  private:
    std::string socketPath_;
};

// The standard place of the host's socket.
std::string DefaultDriverSocketPath();

}  // namespace platform::kernel
