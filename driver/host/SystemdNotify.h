#pragma once

#include <string_view>

namespace zyr::host {

// Tells the service manager that started this process something about it (sd_notify's protocol: one
// datagram to the socket $NOTIFY_SOCKET names, "READY=1" once the service serves). False when no
// manager asked to be told, or the datagram could not be sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace zyr::host
