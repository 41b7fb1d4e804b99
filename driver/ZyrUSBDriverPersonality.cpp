/*
 * Sorts USB interfaces into roles by their three descriptor codes, and gives a registry the
 * factories and personalities for the driver and its user client. A personality refers to both
 * classes by name only, so the factories must be registered under the same constants.
 */
#include "driver/ZyrUSBDriverPersonality.h"

#include "driver/ZyrCorp_SimpleUserClient.h"
#include "driver/ZyrCorp_ZyrUSBDriver.h"

namespace zyr {

using namespace platform::kernel;

namespace {

constexpr std::uint8_t kInterfaceClassWireless = 0xE0;
constexpr std::uint8_t kInterfaceClassApplication = 0xFE;

Personality DriverPersonality() {
    Personality personality;
    personality.ioClass = kDriverClassName;
    personality.providerClass = "IOUSBHostDevice";
    personality.properties = {{"IOUserClientClass", std::string(kUserClientClassName)},
                              {"CFBundleIdentifier", std::string(kBundleIdentifier)},
                              {"CFBundleVersion", std::string(kBundleVersion)}};
    return personality;
}

}  // namespace

InterfaceRole RoleOfInterface(std::uint8_t interfaceClass, std::uint8_t subClass, std::uint8_t protocol) {
    // An unlisted protocol falls through both tests: 0xFE/1/3 matches neither branch here, fails
    // the wireless test below and ends as Other.
    if (interfaceClass == kInterfaceClassApplication && subClass == 1) {
        if (protocol == 2) return InterfaceRole::DfuMode;
        if (protocol == 1 || protocol == 0) return InterfaceRole::DfuRunTime;
    }
    if (interfaceClass == kInterfaceClassWireless && subClass == 1 && protocol == 1)
        return InterfaceRole::Hci;
    return InterfaceRole::Other;
}

void RegisterZyrUSBDriver(Registry& registry, const std::vector<UsbIdentity>& identities) {
    // Both factories go in before the first personality, since adding one can match a device
    // already present, which needs the classes by name.
    registry.RegisterClass(kDriverClassName, [] { return std::make_shared<ZyrCorp_ZyrUSBDriver>(); });
    registry.RegisterClass(kUserClientClassName, [] { return std::make_shared<ZyrCorp_SimpleUserClient>(); });
    if (identities.empty()) {
        registry.AddPersonality(DriverPersonality());
        return;
    }
    for (const auto& identity : identities) {
        // Built afresh on each pass because the previous one was moved into the registry. Pairs
        // are not compared, so one listed twice adds two personalities.
        Personality personality = DriverPersonality();
        personality.matching = {{"idVendor", static_cast<std::uint64_t>(identity.vendorId)},
                                {"idProduct", static_cast<std::uint64_t>(identity.productId)}};
        registry.AddPersonality(std::move(personality));
    }
}

}  // namespace zyr
