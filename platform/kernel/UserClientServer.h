#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

// Who may talk to the driver host: root always, the host's own user, and the users and groups named.
struct AccessPolicy {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
};

// The host side of SocketUserClientTransport: serves the requests of connected applications from
// `backend` (the driver instances of this process).
class UserClientServer {
  public:
    UserClientServer(UserClientTransport& backend, std::string socketPath, AccessPolicy policy);
    ~UserClientServer();
    UserClientServer(const UserClientServer&) = delete;
    UserClientServer& operator=(const UserClientServer&) = delete;

    // Binds the socket (replacing a stale one) with mode 0660 and starts accepting. False on failure.
    bool Start();
    void Stop();

    // Whether a peer with these credentials may connect.
    bool IsAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& supplementaryGroups) const;

  private:
    void AcceptLoop();
    void Serve(int socket);

    UserClientTransport& backend_;
    std::string socketPath_;
    AccessPolicy policy_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable sessionsDone_;
    std::size_t sessions_ = 0;
    std::vector<int> openSockets_;
};

}  // namespace platform::kernel
