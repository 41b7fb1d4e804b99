// Builds of the driver host for the rollback tests, one program each: a good one that reports ready and
// serves until it is stopped, and three broken ones.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void NotifyReady() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    const char ready[] = "READY=1";
    ::sendto(fd, ready, std::strlen(ready), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

}  // namespace

int main(int, char** argv) {
    std::fprintf(stderr, "fake driver host %s started as %s\n", FAKE_HOST_BEHAVIOUR, argv[0]);
    const std::string_view behaviour = FAKE_HOST_BEHAVIOUR;
    if (behaviour == "exits") return 1;
    if (behaviour == "ready" || behaviour == "crashes") NotifyReady();
    // Down right after it said it was ready, as a build that fails at its first real work: the helper
    // finds it gone whenever it looks after the restart, however late this process runs.
    if (behaviour == "crashes") std::abort();
    // "ready" serves, "silent" never binds its socket: both until they are stopped.
    for (;;)
        ::pause();
}
