/*
 * Declares the object that stands between one application and one driver instance. The platform
 * calls the lifecycle overrides, and requests come in through externalMethod by selector. The
 * static functions have the shape of a method table entry and get their object as an argument,
 * while the virtual methods take typed parameters. The task and the provider arrive at different
 * times, the first with initWithTask and the second with start.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kernel/UserClient.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"

namespace zyr {

// A forward declaration is enough here because the header holds just a pointer to the driver. Code
// that calls through that pointer needs the full class.
class ZyrCorp_ZyrUSBDriver;

// One application connection to a driver instance: opens the driver exclusively, hands out the block
// of this open (memory type 100) and passes the request record to the driver.
class ZyrCorp_SimpleUserClient : public platform::kernel::UserClient {
  public:
    ZyrCorp_SimpleUserClient();
    ~ZyrCorp_SimpleUserClient() override;

    bool initWithTask(const platform::kernel::Task& owningTask, void* securityToken, std::uint32_t type,
                      const platform::kernel::PropertyTable* properties) override;
    bool start(platform::kernel::Service* provider) override;
    void stop(platform::kernel::Service* provider) override;
    // clientClose serves an application that closes its connection, clientDied one whose process
    // ended without doing so.
    platform::kernel::IOReturn clientClose() override;
    platform::kernel::IOReturn clientDied() override;
    bool willTerminate(platform::kernel::Service* provider, platform::kernel::IOOptionBits options) override;
    bool didTerminate(platform::kernel::Service* provider, platform::kernel::IOOptionBits options,
                      bool* defer) override;
    bool terminate(platform::kernel::IOOptionBits options = 0) override;
    bool finalize(platform::kernel::IOOptionBits options) override;
    // The descriptor is handed over as a shared pointer, so the receiver's reference keeps the
    // memory alive after the driver has dropped its own at close.
    platform::kernel::IOReturn clientMemoryForType(
        std::uint32_t type, platform::kernel::IOOptionBits* options,
        std::shared_ptr<platform::kernel::MemoryDescriptor>* memory) override;
    platform::kernel::IOReturn externalMethod(std::uint32_t selector,
                                              platform::kernel::ExternalMethodArguments* arguments,
                                              const platform::kernel::ExternalMethodDispatch* dispatch,
                                              platform::kernel::Service* target, void* reference) override;

    virtual platform::kernel::IOReturn openUserClient();
    virtual platform::kernel::IOReturn closeUserClient();
    // Input sizes are passed by value. Output sizes are passed by pointer, because the callee
    // writes back how much it filled in.
    virtual platform::kernel::IOReturn ScalarIStructI(int inNumber, MySampleStruct* inStruct,
                                                      std::uint32_t inStructSize);
    virtual platform::kernel::IOReturn ScalarIStructO(int inNumber1, int inNumber2, MySampleStruct* outStruct,
                                                      std::uint32_t* outStructSize);
    virtual platform::kernel::IOReturn StructIStructO(MySampleStruct* inStruct, MySampleStruct* outStruct,
                                                      std::uint32_t inStructSize,
                                                      std::uint32_t* outStructSize);

    // The method table, by selector.
    static const platform::kernel::ExternalMethodDispatch sMethods[kNumberOfMethods];

  private:
    // Static, because a dispatch entry is a plain function without an object; target and reference
    // carry the context instead.
    static platform::kernel::IOReturn sOpenUserClient(platform::kernel::Service* target, void* reference,
                                                      platform::kernel::ExternalMethodArguments* arguments);
    static platform::kernel::IOReturn sCloseUserClient(platform::kernel::Service* target, void* reference,
                                                       platform::kernel::ExternalMethodArguments* arguments);
    static platform::kernel::IOReturn sScalarIStructI(platform::kernel::Service* target, void* reference,
                                                      platform::kernel::ExternalMethodArguments* arguments);
    static platform::kernel::IOReturn sScalarIStructO(platform::kernel::Service* target, void* reference,
                                                      platform::kernel::ExternalMethodArguments* arguments);
    // Has no typed virtual counterpart in this class, unlike its neighbours.
    static platform::kernel::IOReturn sScalarIScalarO(platform::kernel::Service* target, void* reference,
                                                      platform::kernel::ExternalMethodArguments* arguments);
    static platform::kernel::IOReturn sStructIStructO(platform::kernel::Service* target, void* reference,
                                                      platform::kernel::ExternalMethodArguments* arguments);

    bool Attached() const;
    void Log(const char* operation) const;

    bool fCrossEndian = false;
    platform::kernel::Task fTask;
    // A plain pointer that does not keep the driver alive. It is null until a provider is set, so
    // code must check before using it.
    ZyrCorp_ZyrUSBDriver* fProvider = nullptr;
};

}  // namespace zyr
