#pragma once

#include <array>
#include <atomic>
#include <string>

#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserCallDeadline.h"
#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

// The user side talking to the ZyrUSBDriver host over its Unix-domain socket. Each query is one short
// exchange; each open connection has a socket of its own, so the host sees a client that dies as a
// closed socket. Mapped memory arrives as a memory file and is mapped here, once per connection.
class SocketUserClientTransport final : public UserClientTransport {
  public:
    // No request keeps the host past kLongestUserCall; a host silent for longer than this is given
    // up on, and the connection with it.
    static constexpr Duration kReplyTimeout = kLongestUserCall + std::chrono::seconds(60);
    // How long a check of the host (CheckMatchingServices) waits for its answer.
    static constexpr Duration kCheckWait = std::chrono::seconds(3);

    // How often a port hold is renewed: well within the host's idle time-out (two minutes), after which
    // it lets a silent client go. Real time, as the host's time-out is.
    static constexpr std::chrono::milliseconds kHoldRenewal = std::chrono::seconds(30);

    explicit SocketUserClientTransport(std::string socketPath, Duration replyTimeout = kReplyTimeout,
                                       Duration checkWait = kCheckWait);

    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override;
    IOReturn CheckMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override;
    std::optional<std::string> GetPath(const ServiceObject& service,
                                       std::string_view plane = "IOService") override;
    std::optional<PropertyValue> GetProperty(const ServiceObject& service, std::string_view key) override;
    IOReturn Open(const ServiceObject& service, std::uint32_t type,
                  std::unique_ptr<UserConnection>* connection, const PropertyTable& properties = {}) override;
    // Every call, and every call on the connections it opens, waits as a check does.
    std::shared_ptr<UserClientTransport> ForCheck() override;
    // On a connection of its own, renewed every `holdRenewal` until the hold goes. A host that cannot be
    // reached or does not know holds (an older one) holds nothing: NotHeld.
    std::unique_ptr<PortHold> HoldPort(std::uint32_t location, HoldAnswer* answer) override;
    void SetHoldRenewal(std::chrono::milliseconds holdRenewal) { holdRenewal_ = holdRenewal; }

    // Not running: no socket at the path, nobody serves it, or the host ended the connection without a
    // word. Not answering: the host took the connection (or let it wait to be taken) but did not answer
    // in time. Refused: the file system keeps this user from the socket, or the host let the connection
    // go as not allowed in. Busy, too many sessions: the host turned the connection away and said why.
    HostReachability LastReachability() const override { return reachability_.load(); }
    bool SharedWithOtherApplications() const override { return true; }
    // Told by the socket at the path: each host binds one of its own.
    std::uint64_t CurrentHost() const override;

    const std::string& SocketPath() const { return socketPath_; }

  private:
    IOReturn LookUp(std::string_view className, std::vector<ServiceObject>* services, Duration wait);

    std::string socketPath_;
    Duration replyTimeout_;
    Duration checkWait_;
    std::chrono::milliseconds holdRenewal_ = kHoldRenewal;
    // This application's: its checks carry it too.
    std::array<std::uint8_t, wire::kApplicationTokenSize> token_{};
    // A check's: its waits end at the program's end as well.
    bool endsWithProgram_ = false;
    std::atomic<HostReachability> reachability_{HostReachability::Reachable};
};

// The standard place of the host's socket.
std::string DefaultDriverSocketPath();

}  // namespace platform::kernel
