/*
 * Decides whether a text is an http or https address and hands accepted ones to an opener.
 * OpenWebAddress checks with IsWebAddress first, then uses the opener bound through SetUrlOpener
 * or, with none bound, a shared xdg-open fallback. The bound opener is the one piece of mutable
 * shared state, and openerLock guards it.
 */
#include "platform/system/WebAddress.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/NoDestructor.h"

extern char** environ;

namespace platform::system {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F may be as plain char.
std::string LowerPrefix(const std::string& text, std::size_t length) {
    std::string prefix = text.substr(0, length);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return prefix;
}

class XdgOpenOpener final : public UrlOpener {
  public:
    bool Open(const std::string& address) override {
        std::string program = "xdg-open";
        std::string argument = address;
        // posix_spawnp wants writable strings and a closing null pointer, hence the local copies.
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
            return false;
        }
        int status = 0;
        // Waiting reaps the child, so no zombie stays behind; a signal that interrupts the wait
        // only restarts it.
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

std::mutex openerLock;
std::shared_ptr<UrlOpener>& CurrentOpener() {
    static NoDestructor<std::shared_ptr<UrlOpener>> opener;
    return *opener;
}

}  // namespace

bool IsWebAddress(const std::string& address) {
    for (const char* scheme : {"https://", "http://"}) {
        std::string_view view(scheme);
        if (address.size() > view.size() && LowerPrefix(address, view.size()) == view) {
            return std::none_of(address.begin(), address.end(),
                                [](unsigned char c) { return c < 0x20 || c == 0x7F || c == ' '; });
        }
    }
    return false;
}

void SetUrlOpener(std::shared_ptr<UrlOpener> opener) {
    std::lock_guard lock(openerLock);
    CurrentOpener() = std::move(opener);
}

bool OpenWebAddress(const std::string& address) {
    if (!IsWebAddress(address)) {
        return false;
    }
    std::shared_ptr<UrlOpener> opener;
    {
        // The lock covers only the copy: a slow opener doesn't hold up SetUrlOpener, and the copy
        // keeps it alive if it is replaced meanwhile.
        std::lock_guard lock(openerLock);
        opener = CurrentOpener();
    }
    if (!opener) {
        static NoDestructor<XdgOpenOpener> fallback;
        return fallback->Open(address);
    }
    return opener->Open(address);
}

}  // namespace platform::system
