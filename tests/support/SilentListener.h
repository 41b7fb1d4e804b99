// A port on 127.0.0.1 that takes connections and never reads them or answers: a server that hangs, or
// where a refused redirect points and nothing may connect.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SilentListener {
  public:
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 128) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        Stop();
        for (const int connection : connections_)
            ::close(connection);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }
    // Listening: false when the socket could not be made.
    bool Listens() const { return port_ != 0; }
    // "http://127.0.0.1:<port>".
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Takes connections on a thread of its own from now on.
    void Serve() {
        accepting_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;  // Stop() shut the socket down
                std::lock_guard guard(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    std::size_t Connections() const {
        std::lock_guard guard(mutex_);
        return connections_.size();
    }
    // Whether anything connected: one taken, or one waiting to be taken.
    bool WasReached() const {
        if (Connections() > 0) return true;
        pollfd waiting{socket_, POLLIN, 0};
        return socket_ >= 0 && ::poll(&waiting, 1, 0) != 0;
    }
    // Lets go of the port; the connections it took stay open until it goes.
    void Stop() {
        if (socket_ < 0) return;
        ::shutdown(socket_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        ::close(socket_);
        socket_ = -1;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
    std::thread accepting_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
};

}  // namespace testsupport
