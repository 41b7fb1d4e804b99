#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "driver/host/HostOptions.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/UsbBus.h"

namespace zyr::host {

// What a host process does before anything else: SIGINT and SIGTERM are taken by Serve alone (blocked
// in every thread made from now on), and memory that big messages took goes back to the system when
// they are done.
sigset_t PrepareHostProcess();

// Where the kernel log goes, as the options say; false (and why, on standard error) when the log
// file cannot be opened.
bool SetUpHostLog(const HostOptions& options, const char* program);

// The administrator's further headsets from the list the options name, taken once before any device is
// judged: a list that cannot be trusted names none.
void TakeNamedHeadsets(const HostOptions& options);

// The driver attached to the devices of a bus, for as long as it lives.
class DriverHost {
  public:
    explicit DriverHost(std::shared_ptr<platform::kernel::UsbBus> bus);
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    platform::kernel::Registry& Registry() { return registry_; }
    platform::kernel::UserClientTransport& Transport() { return transport_; }

    // Serves applications on the socket until one of `stop` arrives, and tells the service manager
    // that the host serves once the socket is bound and listening. The exit status: 0 after a stop,
    // 1 when the socket could not be served.
    int Serve(const HostOptions& options, const sigset_t& stop, const std::string& what);

  private:
    std::shared_ptr<platform::kernel::UsbBus> bus_;
    platform::kernel::Registry registry_;
    platform::kernel::InProcessUserClientTransport transport_;
};

}  // namespace zyr::host
