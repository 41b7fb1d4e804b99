#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/UserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"

namespace simhost {

// The application's side of the protocol in its simplest form, for the simulated host's own check:
// find the instance that holds an entry path, open it, map the block, send requests, close.
class HostSession {
  public:
    HostSession(platform::kernel::UserClientTransport& transport, std::string entryPath);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    bool Open();
    void Close();
    // The request's status, or none when the call itself failed.
    std::optional<std::uint16_t> Send(std::uint16_t request);
    zyr::ClientSharedBlock& Block() { return *block_; }

  private:
    platform::kernel::UserClientTransport& transport_;
    std::string entryPath_;
    std::unique_ptr<platform::kernel::UserConnection> connection_;
    std::unique_ptr<platform::kernel::MappedMemory> memory_;
    zyr::ClientSharedBlock* block_ = nullptr;
};

}  // namespace simhost
