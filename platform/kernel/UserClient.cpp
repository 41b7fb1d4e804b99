/*
 * Supplies a user connection's defaults: starting one only runs init, closing and memory requests
 * are unsupported, and a method call is checked against its dispatch entry before the action runs.
 */
#include "platform/kernel/UserClient.h"

namespace platform::kernel {

namespace {

std::vector<std::string> WithUserClient(std::vector<std::string> chain) {
    chain.emplace_back("IOUserClient");
    return chain;
}

bool CountMatches(std::uint32_t expected, std::uint32_t given) {
    return expected == kIOUCVariableStructureSize || expected == given;
}

}  // namespace

UserClient::UserClient(std::vector<std::string> classChain)
    : Service(WithUserClient(std::move(classChain))) {}

bool UserClient::initWithTask(const Task&, void*, std::uint32_t, const PropertyTable*) { return init(); }

IOReturn UserClient::clientClose() { return kIOReturnUnsupported; }

// A virtual call: a subclass that overrides only clientClose has it run here too.
IOReturn UserClient::clientDied() { return clientClose(); }

IOReturn UserClient::clientMemoryForType(std::uint32_t, IOOptionBits*, std::shared_ptr<MemoryDescriptor>*) {
    return kIOReturnUnsupported;
}

// The selector is ignored here, so an override has to pick the dispatch entry itself.
IOReturn UserClient::externalMethod(std::uint32_t, ExternalMethodArguments* arguments,
                                    const ExternalMethodDispatch* dispatch, Service* target,
                                    void* reference) {
    if (!dispatch || !arguments) return kIOReturnUnsupported;
    // Output counts are still capacities here, and a fixed one must match exactly: room for 3
    // scalars fails an entry that says 2.
    if (!CountMatches(dispatch->checkScalarInputCount, arguments->scalarInputCount) ||
        !CountMatches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
        !CountMatches(dispatch->checkScalarOutputCount, arguments->scalarOutputCount) ||
        !CountMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize))
        return kIOReturnBadArgument;
    if (!dispatch->function) return kIOReturnUnsupported;
    return dispatch->function(target, reference, arguments);
}

}  // namespace platform::kernel
