/*
 * Describes a user record to the record framework and builds filled records. Fields() pairs a name
 * with each stored member, and the instantiation below it creates the record base's code for this
 * type. Products and devices appear in the table only as their text members, so initWithName() has
 * to turn the product list into text before the record is complete.
 */
#include "model/ZyrUser.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ZyrUser>& ZyrUser::Fields() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. A new member needs its own entry here to be part of the table.
    static const platform::NoDestructor<FieldTable<ZyrUser>> table{
        F("ZyrUserId", &ZyrUser::ZyrUserId),
        F("Name", &ZyrUser::Name),
        F("IpAddress", &ZyrUser::IpAddress),
        F("Country", &ZyrUser::Country),
        F("CountryCode", &ZyrUser::CountryCode),
        F("Region", &ZyrUser::Region),
        F("RegionCode", &ZyrUser::RegionCode),
        F("City", &ZyrUser::City),
        F("TimeZone", &ZyrUser::TimeZone),
        F("Latitude", &ZyrUser::Latitude),
        F("Longitude", &ZyrUser::Longitude),
        F("ZyrProductsString", &ZyrUser::ZyrProductsString),
        F("ZyrDevicesString", &ZyrUser::ZyrDevicesString),
        F("DefaultBrowser", &ZyrUser::DefaultBrowser),
        F("DefaultBrowserVersionString", &ZyrUser::DefaultBrowserVersionString),
        F("OperatingSystem", &ZyrUser::OperatingSystem),
    };
    return *table;
}

// Instantiates the base's members here, where the JSON header is included, so that other sources
// can link to them.
template class platform::record::Record<ZyrUser>;

// ZyrUserId, the default browser and its version are not parameters: they keep 0 and none until
// the caller sets them.
std::shared_ptr<ZyrUser> ZyrUser::initWithName(
    std::optional<std::string> name, std::optional<std::string> ipAddress, std::optional<std::string> country,
    std::optional<std::string> countryCode, std::optional<std::string> region,
    std::optional<std::string> regionCode, std::optional<std::string> city,
    std::optional<std::string> timeZone, double latitude, double longitude, const Products& zyrProducts,
    std::optional<std::string> zyrDevicesString, std::shared_ptr<OS> operatingSystem) {
    auto user = std::make_shared<ZyrUser>();
    user->Name = std::move(name);
    user->IpAddress = std::move(ipAddress);
    user->Country = std::move(country);
    user->CountryCode = std::move(countryCode);
    user->Region = std::move(region);
    user->RegionCode = std::move(regionCode);
    user->City = std::move(city);
    user->TimeZone = std::move(timeZone);
    user->Latitude = latitude;
    user->Longitude = longitude;
    // Products arrive as a list and are converted, while the devices below arrive already as text.
    user->SetZyrProducts(zyrProducts);
    user->ZyrDevicesString = std::move(zyrDevicesString);
    user->OperatingSystem = std::move(operatingSystem);
    return user;
}
