/*
 * Holds one client's conversation with a driver instance over a UserClientTransport. Open tries
 * the matching services in turn and keeps the first whose driver answers 0 to the entry path
 * written in the shared block. Send then passes request numbers, while their data travels in that
 * block. Close clears up after a failed attempt as well as a finished session.
 */
#include "tests/simhost/HostSession.h"

#include <cstring>

namespace simhost {

using namespace platform::kernel;
using namespace zyr;

HostSession::HostSession(UserClientTransport& transport, std::string entryPath)
    : transport_(transport), entryPath_(std::move(entryPath)) {}

HostSession::~HostSession() { Close(); }

bool HostSession::Open() {
    std::vector<ServiceObject> services;
    if (transport_.GetMatchingServices(kDriverClassName, &services) != kIOReturnSuccess) return false;
    for (const auto& service : services) {
        if (transport_.Open(service, kUserClientType, &connection_) != kIOReturnSuccess) continue;
        if (connection_->CallScalarMethod(kSelectorOpenUserClient) == kIOReturnSuccess &&
            connection_->MapMemory(kClientSharedMemoryType, &memory_) == kIOReturnSuccess &&
            memory_->Length() == kClientSharedBlockSize) {
            block_ = reinterpret_cast<ClientSharedBlock*>(memory_->Address());
            // Clearing the whole field and copying at most three bytes less than it holds leaves
            // zeros after the path, however long it is.
            std::memset(block_->string, 0, sizeof block_->string);
            std::strncpy(block_->string, entryPath_.c_str(), sizeof block_->string - 3);
            if (Send(kRequestIsEntryPathEquals) == 0) return true;
        }
        Close();
    }
    return false;
}

void HostSession::Close() {
    // Makes a second Close harmless, such as the destructor's after an explicit one.
    if (!connection_) return;
    connection_->CallScalarMethod(kSelectorCloseUserClient);
    connection_->Close();
    connection_.reset();
    memory_.reset();
    block_ = nullptr;
}

std::optional<std::uint16_t> HostSession::Send(std::uint16_t request) {
    if (!connection_) return std::nullopt;
    MySampleStruct in{request, 0};
    MySampleStruct out{};
    std::size_t outSize = sizeof out;
    if (connection_->CallStructMethod(kSelectorStructIStructO, &in, sizeof in, &out, &outSize) !=
        kIOReturnSuccess)
        return std::nullopt;
    return static_cast<std::uint16_t>(out.status);
}

}  // namespace simhost
