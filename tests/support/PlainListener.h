// A plain TCP port on 127.0.0.1 that nothing should reach: where a refused redirect points.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testsupport {

class PlainListener {
  public:
    PlainListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(socket_, 4) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~PlainListener() {
        if (socket_ >= 0) ::close(socket_);
    }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    // Listening: false when the socket could not be made.
    bool Listens() const { return port_ != 0; }
    // "http://127.0.0.1:<port>".
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Whether a connection waits to be taken: something reached the port.
    bool WasReached() const {
        pollfd waiting{socket_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) != 0;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
