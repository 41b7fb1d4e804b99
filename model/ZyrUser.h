/*
 * Describes a user together with the products, devices, browser and operating system that belong
 * to them. Products, devices and the browser version are stored only as text; the typed accessors
 * convert through RecordViews on the way in and out. Because the text is the single stored form,
 * the typed view and the field table cannot drift apart.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Version.h"
#include "model/OS.h"
#include "model/RecordFields.h"
#include "model/ZyrDeviceStatistics.h"
#include "model/ZyrProductStatistics.h"

// A user of the product with location, products and headsets; the operating system travels as a nested
// object (without its links).
class ZyrUser final : public platform::record::Record<ZyrUser> {
  public:
    using Products = std::optional<std::vector<std::shared_ptr<ZyrProductStatistics>>>;
    using Devices = std::optional<std::vector<std::shared_ptr<ZyrDeviceStatistics>>>;

    // Stays 0 until assigned; initWithName() leaves it so.
    std::int64_t ZyrUserId = 0;
    std::optional<std::string> Name;
    std::optional<std::string> IpAddress;
    std::optional<std::string> Country;
    std::optional<std::string> CountryCode;
    std::optional<std::string> Region;
    std::optional<std::string> RegionCode;
    std::optional<std::string> City;
    std::optional<std::string> TimeZone;
    // The default 0.0 is also a real coordinate, so the pair alone does not tell whether a
    // location was set.
    double Latitude = 0.0;
    double Longitude = 0.0;
    // The stored form behind ZyrProducts(): assigning this text directly changes what that
    // accessor returns.
    std::optional<std::string> ZyrProductsString;
    std::optional<std::string> ZyrDevicesString;
    std::optional<std::string> DefaultBrowser;
    std::optional<std::string> DefaultBrowserVersionString;
    // Shared with whoever passed it in: a change made through another pointer to the same object
    // shows here too.
    std::shared_ptr<OS> OperatingSystem;

    static const platform::record::FieldTable<ZyrUser>& Fields();

    ZyrUser() = default;
    static std::shared_ptr<ZyrUser> initWithName(
        std::optional<std::string> name, std::optional<std::string> ipAddress,
        std::optional<std::string> country, std::optional<std::string> countryCode,
        std::optional<std::string> region, std::optional<std::string> regionCode,
        std::optional<std::string> city, std::optional<std::string> timeZone, double latitude,
        double longitude, const Products& zyrProducts, std::optional<std::string> zyrDevicesString,
        std::shared_ptr<OS> operatingSystem);

    // Derived from the text at the call and returned by value. Adding to or removing from the
    // result leaves the record as it was, until the list goes back through SetZyrProducts().
    Products ZyrProducts() const { return RecordViews::RecordList<ZyrProductStatistics>(ZyrProductsString); }
    void SetZyrProducts(const Products& list) { ZyrProductsString = RecordViews::RecordListText(list); }
    Devices ZyrDevices() const { return RecordViews::RecordList<ZyrDeviceStatistics>(ZyrDevicesString); }
    void SetZyrDevices(const Devices& list) { ZyrDevicesString = RecordViews::RecordListText(list); }
    std::shared_ptr<Version> DefaultBrowserVersion() const {
        return RecordViews::VersionFromText(DefaultBrowserVersionString);
    }
    // Replaces the stored text, so a later DefaultBrowserVersion() is derived from the new one.
    void SetDefaultBrowserVersion(const std::shared_ptr<Version>& version) {
        DefaultBrowserVersionString = RecordViews::VersionToText(version);
    }
};
