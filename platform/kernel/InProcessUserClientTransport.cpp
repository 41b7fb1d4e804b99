/*
 * Lists registry services, reads their paths and properties, and opens connections to their user
 * clients without leaving the process. Callers know a service by its registry entry id, which is
 * looked up afresh for each request, so one no longer found yields an absent value or
 * kIOReturnNotFound. Open wraps the new client in a connection, which passes calls and mapping
 * requests on until Close or destruction takes the client out. A mutex guards that one pointer;
 * method calls and mapping requests run outside it, on a reference of their own.
 */
#include "platform/kernel/InProcessUserClientTransport.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/UserCallDeadline.h"
#include "platform/kernel/UserClient.h"

namespace platform::kernel {

namespace {

// Shares ownership of the descriptor, so the descriptor lives as long as the mapping is kept, even
// after the connection it came from is gone.
class InProcessMapping final : public MappedMemory {
  public:
    explicit InProcessMapping(std::shared_ptr<MemoryDescriptor> memory) : memory_(std::move(memory)) {}
    std::uint8_t* Address() const override { return static_cast<std::uint8_t*>(memory_->getBytesNoCopy()); }
    std::size_t Length() const override { return memory_->getLength(); }
    // Only a buffer descriptor has a shared memory file to name; for other kinds the answer is -1.
    int FileDescriptor() const override {
        auto* buffer = dynamic_cast<BufferMemoryDescriptor*>(memory_.get());
        return buffer ? buffer->SharedMemoryFd() : -1;
    }

  private:
    std::shared_ptr<MemoryDescriptor> memory_;
};

class InProcessConnection final : public UserConnection {
  public:
    explicit InProcessConnection(std::shared_ptr<UserClient> client) : client_(std::move(client)) {}

    // A connection dropped without Close reports clientDied. After Close the pointer is empty and
    // nothing is called, so a client hears one of the two, not both.
    ~InProcessConnection() override {
        std::shared_ptr<UserClient> client;
        {
            std::lock_guard guard(mutex_);
            client.swap(client_);
        }
        if (client) {
            Service::CallScope call(*client);
            client->clientDied();
        }
    }

    IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                        std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                        std::uint32_t* scalarOutputCount, void* structureOutput,
                        std::size_t* structureOutputSize) override {
        auto client = Client();
        if (!client) return kIOReturnBadArgument;
        // Sizes are narrowed to 32 bits below: without this check a length of 2^32 + 1 would reach
        // the driver as 1.
        constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
        if (scalarInput.size() > kLimit || structureInput.size() > kLimit ||
            (structureOutputSize && *structureOutputSize > kLimit) ||
            (structureOutputSize && !structureOutput))
            return kIOReturnBadArgument;

        // The driver gets its own copies, as across the kernel boundary: what the user's buffers do
        // meanwhile cannot reach it.
        std::vector<std::uint64_t> scalars(scalarInput.begin(), scalarInput.end());
        std::vector<std::uint8_t> structure(structureInput.begin(), structureInput.end());
        // Zeroed room for as many scalars as the caller's count allows: what the driver leaves
        // unwritten comes back as 0.
        std::vector<std::uint64_t> scalarsOut(scalarOutputCount ? *scalarOutputCount : 0);
        std::vector<std::uint8_t> structureOut(structureOutputSize ? *structureOutputSize : 0);

        ExternalMethodArguments arguments;
        arguments.selector = selector;
        arguments.scalarInput = scalars.data();
        arguments.scalarInputCount = static_cast<std::uint32_t>(scalars.size());
        arguments.structureInput = structure.empty() ? nullptr : structure.data();
        arguments.structureInputSize = static_cast<std::uint32_t>(structure.size());
        arguments.scalarOutput = scalarsOut.data();
        arguments.scalarOutputCount = static_cast<std::uint32_t>(scalarsOut.size());
        arguments.structureOutput = structureOut.empty() ? nullptr : structureOut.data();
        arguments.structureOutputSize = static_cast<std::uint32_t>(structureOut.size());

        IOReturn result;
        {
            // This block ends the deadline, then the call scope, before results are copied out.
            // While the deadline stands, an IOSleep of the driver on this thread is cut short at
            // it.
            Service::CallScope call(*client);
            const UserCallDeadline deadline;
            result = client->externalMethod(selector, &arguments, nullptr, nullptr, nullptr);
        }
        // Results go back whatever the result code is. The driver's count is cut to the caller's
        // room: with room for 4, a reported 6 becomes 4 and a reported 1 stays 1. Without
        // scalarOutput only the count is returned.
        if (scalarOutputCount) {
            *scalarOutputCount = std::min<std::uint32_t>(arguments.scalarOutputCount, *scalarOutputCount);
            if (scalarOutput) std::copy_n(scalarsOut.begin(), *scalarOutputCount, scalarOutput);
        }
        if (structureOutputSize) {
            *structureOutputSize = std::min<std::size_t>(arguments.structureOutputSize, structureOut.size());
            if (*structureOutputSize > 0)
                std::memcpy(structureOutput, structureOut.data(), *structureOutputSize);
        }
        return result;
    }

    // An error of the client is passed on as it is, and a descriptor without an address counts as
    // kIOReturnNoMemory. `*mapping` is replaced only on success; the options the client sets are
    // not handed on.
    IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) override {
        auto client = Client();
        if (!client || !mapping) return kIOReturnBadArgument;
        IOOptionBits options = 0;
        std::shared_ptr<MemoryDescriptor> memory;
        IOReturn result;
        {
            Service::CallScope call(*client);
            result = client->clientMemoryForType(memoryType, &options, &memory);
        }
        if (result != kIOReturnSuccess) return result;
        if (!memory || !memory->getBytesNoCopy()) return kIOReturnNoMemory;
        *mapping = std::make_unique<InProcessMapping>(std::move(memory));
        return kIOReturnSuccess;
    }

    // Runs with the mutex held, so the client's method must not come back into this connection. A
    // closed connection answers 0.
    std::uint64_t MemoryGeneration() const override {
        std::lock_guard guard(mutex_);
        return client_ ? client_->MemoryGeneration() : 0;
    }

    // True only while the provider is open for this very client; another client's open does not
    // count.
    bool HoldsServiceOpen() const override {
        std::lock_guard guard(mutex_);
        const Service* provider = client_ ? client_->getProvider() : nullptr;
        return provider && provider->isOpen(client_.get());
    }

    // Taking the pointer out under the lock lets just one caller close: a second Close finds it
    // empty and gets kIOReturnBadArgument, as do later calls.
    IOReturn Close() override {
        std::shared_ptr<UserClient> client;
        {
            std::lock_guard guard(mutex_);
            client.swap(client_);
        }
        if (!client) return kIOReturnBadArgument;
        Service::CallScope call(*client);
        return client->clientClose();
    }

  private:
    // The returned reference keeps the client alive for a call under way even if Close empties
    // `client_` meanwhile. Null once closed.
    std::shared_ptr<UserClient> Client() {
        std::lock_guard guard(mutex_);
        return client_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<UserClient> client_;
};

}  // namespace

// The registry is held by reference and must outlive the transport.
InProcessUserClientTransport::InProcessUserClientTransport(Registry& registry, Task task)
    : registry_(registry), task_(std::move(task)) {}

IOReturn InProcessUserClientTransport::GetMatchingServices(std::string_view className,
                                                           std::vector<ServiceObject>* services) {
    if (!services) return kIOReturnBadArgument;
    // Entries from an earlier query are dropped; a class without matches leaves the list empty and
    // still succeeds.
    services->clear();
    for (const auto& service : registry_.GetMatchingServices(className))
        services->push_back(ServiceObject{service->getRegistryEntryID(), service->getClassName()});
    return kIOReturnSuccess;
}

std::optional<std::string> InProcessUserClientTransport::GetPath(const ServiceObject& service,
                                                                 std::string_view plane) {
    auto entry = registry_.FindEntry(service.entryId);
    if (!entry) return std::nullopt;
    // A string_view need not end in a null character, hence the temporary string, which lives
    // until getPath returns.
    return entry->getPath(std::string(plane).c_str());
}

std::optional<PropertyValue> InProcessUserClientTransport::GetProperty(const ServiceObject& service,
                                                                       std::string_view key) {
    auto entry = registry_.FindEntry(service.entryId);
    if (!entry) return std::nullopt;
    return entry->getProperty(key);
}

IOReturn InProcessUserClientTransport::Open(const ServiceObject& service, std::uint32_t type,
                                            std::unique_ptr<UserConnection>* connection,
                                            const PropertyTable& properties) {
    if (!connection) return kIOReturnBadArgument;
    // Destroys a connection the caller still had there, which ends its client too, and leaves null
    // if opening fails.
    connection->reset();
    auto entry = registry_.FindEntry(service.entryId);
    // The id may come from an older listing, so the service's state is checked again now.
    if (!entry || !entry->isRegistered() || entry->isInactive()) return kIOReturnNotFound;
    std::shared_ptr<UserClient> client;
    const IOReturn result = entry->newUserClient(task_, nullptr, type, &properties, &client);
    if (result != kIOReturnSuccess) return result;
    *connection = std::make_unique<InProcessConnection>(std::move(client));
    return kIOReturnSuccess;
}

}  // namespace platform::kernel
