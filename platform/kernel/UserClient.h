#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/kernel/MemoryDescriptor.h"
#include "platform/kernel/Service.h"

namespace platform::kernel {

// The arguments of one method call from a user (IOExternalMethodArguments).
struct ExternalMethodArguments {
    std::uint32_t selector = 0;
    const std::uint64_t* scalarInput = nullptr;
    std::uint32_t scalarInputCount = 0;
    const void* structureInput = nullptr;
    std::uint32_t structureInputSize = 0;
    std::uint64_t* scalarOutput = nullptr;
    std::uint32_t scalarOutputCount = 0;  // capacity on entry, count on return
    void* structureOutput = nullptr;
    std::uint32_t structureOutputSize = 0;  // capacity on entry, size on return
};

using ExternalMethodAction = IOReturn (*)(Service* target, void* reference,
                                          ExternalMethodArguments* arguments);

// One entry of a user client's method table: the action and the argument counts it takes.
struct ExternalMethodDispatch {
    ExternalMethodAction function;
    std::uint32_t checkScalarInputCount;
    std::uint32_t checkStructureInputSize;
    std::uint32_t checkScalarOutputCount;
    std::uint32_t checkStructureOutputSize;
};

inline constexpr std::uint32_t kIOUCVariableStructureSize = 0xFFFFFFFF;

// The kernel side of one user connection (IOUserClient). Its calls come on the user's thread.
class UserClient : public Service {
  public:
    virtual bool initWithTask(const Task& owningTask, void* securityToken, std::uint32_t type,
                              const PropertyTable* properties);
    // The user closed the connection.
    virtual IOReturn clientClose();
    // The user went away without closing; closes by default.
    virtual IOReturn clientDied();
    virtual IOReturn clientMemoryForType(std::uint32_t type, IOOptionBits* options,
                                         std::shared_ptr<MemoryDescriptor>* memory);
    // Checks the arguments against `dispatch` and calls its action on `target`.
    virtual IOReturn externalMethod(std::uint32_t selector, ExternalMethodArguments* arguments,
                                    const ExternalMethodDispatch* dispatch, Service* target, void* reference);

    // Moves on whenever what clientMemoryForType hands out may have changed, so that a transport
    // that keeps a user's mapping between calls knows when to map again.
    std::uint64_t MemoryGeneration() const { return memoryGeneration_.load(); }

  protected:
    explicit UserClient(std::vector<std::string> classChain);

    // A subclass calls this when its memory changes (a block of its own per open, say).
    void MemoryChanged() { ++memoryGeneration_; }

  private:
    std::atomic<std::uint64_t> memoryGeneration_{0};
};

}  // namespace platform::kernel
