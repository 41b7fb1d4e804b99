#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel/UserClientTransport.h"

namespace testsupport {

// A way to the driver host that goes another way for everything: a test's transport overrides only what
// it steers. A check and the way for one are the base's own (a check through the look-up below), so that a
// steered look-up steers the checks too.
class ForwardingTransport : public platform::kernel::UserClientTransport {
  public:
    explicit ForwardingTransport(std::shared_ptr<platform::kernel::UserClientTransport> inner)
        : inner_(std::move(inner)) {}

    platform::kernel::HostReachability LastReachability() const override {
        return inner_->LastReachability();
    }
    platform::kernel::IOReturn GetMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        return inner_->GetMatchingServices(className, services);
    }
    std::optional<std::string> GetPath(const platform::kernel::ServiceObject& service,
                                       std::string_view plane) override {
        return inner_->GetPath(service, plane);
    }
    std::optional<platform::kernel::PropertyValue> GetProperty(const platform::kernel::ServiceObject& service,
                                                               std::string_view key) override {
        return inner_->GetProperty(service, key);
    }
    platform::kernel::IOReturn Open(const platform::kernel::ServiceObject& service, std::uint32_t type,
                                    std::unique_ptr<platform::kernel::UserConnection>* connection,
                                    const platform::kernel::PropertyTable& properties) override {
        return inner_->Open(service, type, connection, properties);
    }
    bool SharedWithOtherApplications() const override { return inner_->SharedWithOtherApplications(); }
    std::unique_ptr<platform::kernel::PortHold> HoldPort(std::uint32_t location,
                                                         platform::kernel::HoldAnswer* answer) override {
        return inner_->HoldPort(location, answer);
    }

  protected:
    const std::shared_ptr<platform::kernel::UserClientTransport> inner_;
};

}  // namespace testsupport
