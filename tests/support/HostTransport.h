#pragma once

#include <memory>
#include <string>

#include "platform/kernel/SocketUserClientTransport.h"
#include "tests/support/TestEnvironment.h"

namespace testsupport {

// The way through the socket at `path` to a driver host that answers: its checks and port holds wait the
// tests' patience, not the application's few seconds, which a host that runs can take to answer on a
// loaded machine; told so, the device core would take it for a silent host. Tests of a silent host give
// their own wait.
inline std::shared_ptr<platform::kernel::SocketUserClientTransport> AnsweringHostTransport(
    const std::string& path) {
    return std::make_shared<platform::kernel::SocketUserClientTransport>(
        path, platform::kernel::SocketUserClientTransport::kReplyTimeout, kPatience);
}

}  // namespace testsupport
