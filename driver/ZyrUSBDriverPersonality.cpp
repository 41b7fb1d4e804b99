#include "driver/ZyrUSBDriverPersonality.h"

#include "driver/ZyrCorp_SimpleUserClient.h"
#include "driver/ZyrCorp_ZyrUSBDriver.h"

namespace zyr {

using namespace platform::kernel;

std::vector<UsbIdentity> DefaultMatchingIdentities() { return {{0x0A12, 0x0001}, {0x0A12, 0xFFFF}}; }

void RegisterZyrUSBDriver(Registry& registry, const std::vector<UsbIdentity>& identities) {
    registry.RegisterClass(kDriverClassName, [] { return std::make_shared<ZyrCorp_ZyrUSBDriver>(); });
    registry.RegisterClass(kUserClientClassName, [] { return std::make_shared<ZyrCorp_SimpleUserClient>(); });
    for (const auto& identity : identities) {
        Personality personality;
        personality.ioClass = kDriverClassName;
        personality.providerClass = "IOUSBHostDevice";
        personality.matching = {{"idVendor", static_cast<std::uint64_t>(identity.vendorId)},
                                {"idProduct", static_cast<std::uint64_t>(identity.productId)}};
        personality.properties = {{"IOUserClientClass", std::string(kUserClientClassName)},
                                  {"CFBundleIdentifier", std::string(kBundleIdentifier)},
                                  {"CFBundleVersion", std::string(kBundleVersion)}};
        registry.AddPersonality(std::move(personality));
    }
}

}  // namespace zyr
