#include "driver/host/DriverHost.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "driver/HeadsetRule.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "driver/host/SystemdNotify.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/UserClientServer.h"

namespace zyr::host {

using namespace platform::kernel;
using namespace std::chrono_literals;

sigset_t PrepareHostProcess() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A fixed threshold: without it the allocator raises it to the largest block freed so far, and
    // then keeps the memory of every big message a client sent for the life of the host.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return stop;
}

bool SetUpHostLog(const HostOptions& options, const char* program) {
    auto& log = KernelLog::Shared();
    // Nothing in the host reads kept lines back: they would only hold memory, and make every trace
    // line be formatted though neither the journal nor a file takes it.
    log.SetCapacity(0);
    switch (options.echo) {
        case HostOptions::Echo::Errors:
            log.SetEchoToStandardError(true, LogLevel::Error);
            break;
        case HostOptions::Echo::Events:
            log.SetEchoToStandardError(true, LogLevel::Info);
            break;
        case HostOptions::Echo::Trace:
            log.SetEchoToStandardError(true, LogLevel::Debug);
            break;
    }
    if (!options.logFile.empty() && !log.OpenFile(options.logFile)) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program, options.logFile.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

void TakeNamedHeadsets(const HostOptions& options) {
    if (options.namedHeadsetsPath.empty()) return;
    std::string error;
    auto named = LoadNamedHeadsets(options.namedHeadsetsPath, &error);
    if (!named) {
        IOLogAt(LogLevel::Error, "ZyrUSBDriver: %s; no device named there is served\n", error.c_str());
        return;
    }
    for (const auto& identity : *named)
        IOLogAt(LogLevel::Notice, "ZyrUSBDriver: %04x:%04x is named a headset\n", identity.vendorId,
                identity.productId);
    SetNamedHeadsets(std::move(*named));
}

DriverHost::DriverHost(std::shared_ptr<UsbBus> bus) : bus_(std::move(bus)), transport_(registry_) {
    RegisterZyrUSBDriver(registry_);
    registry_.AttachBus(bus_);
    registry_.WaitQuiet(10s);
}

DriverHost::~DriverHost() { registry_.DetachBus(bus_); }

int DriverHost::Serve(const HostOptions& options, const sigset_t& stop, const std::string& what) {
    const std::string path = options.socketPath.empty() ? DefaultDriverSocketPath() : options.socketPath;
    UserClientServer server(transport_, path, options.access);
    if (!server.Start()) {
        IOLogAt(LogLevel::Error, "ZyrUSBDriver: cannot serve on %s\n", path.c_str());
        return 1;
    }
    IOLogAt(LogLevel::Notice, "ZyrUSBDriver: serving %s on %s\n", what.c_str(), path.c_str());
    NotifyServiceManager("READY=1");
    int received = 0;
    sigwait(&stop, &received);
    IOLogAt(LogLevel::Notice, "ZyrUSBDriver: stopping (%s)\n", strsignal(received));
    server.Stop();
    return 0;
}

}  // namespace zyr::host
