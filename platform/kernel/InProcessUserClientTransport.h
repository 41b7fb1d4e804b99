#pragma once

#include "platform/kernel/Registry.h"
#include "platform/kernel/Service.h"
#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

// The user side talking to driver instances that live in this process (tests, the simulator, the
// demo): calls run on the caller's thread straight into the user client, and a mapping is the
// driver's own memory.
class InProcessUserClientTransport final : public UserClientTransport {
  public:
    explicit InProcessUserClientTransport(Registry& registry, Task task = CurrentTask());

    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override;
    std::optional<std::string> GetPath(const ServiceObject& service,
                                       std::string_view plane = "IOService") override;
    std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) override;
    IOReturn Open(const ServiceObject& service, std::uint32_t type,
                  std::unique_ptr<UserConnection>* connection, const PropertyTable& properties = {}) override;

  private:
    Registry& registry_;
    Task task_;
};

}  // namespace platform::kernel
