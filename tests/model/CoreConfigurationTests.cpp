/*
 * Checks how a core configuration shows and reads its vendor and product ids as hexadecimal text,
 * and how it chooses device settings and an ADK for a firmware version. The choice tests fill a
 * small case struct that owns the records, because the configuration links to them by raw pointer,
 * and then compare the address that comes back. The order of the Add() calls is part of each case,
 * since earlier records win over later ones that fit equally. Log texts are compared literally, so
 * rewording a message breaks tests here.
 */
#include <gtest/gtest.h>

#include <deque>

#include "model/Adk.h"
#include "model/AdkVersionInterval.h"
#include "model/CoreConfiguration.h"
#include "model/DeviceSettings.h"
#include "tests/model/LogCapture.h"

namespace {

std::shared_ptr<Version> V(const char* text) { return Version::initWithVersion(std::string(text)); }

TEST(CoreConfigurationIds, HexadecimalViews) {
    CoreConfiguration configuration;
    // Lower-case digits, padded to at least four and not cut to four: 5 gives 0005, 2578 is 10 *
    // 256 + 18 and gives 0a12, and 74565 keeps all five digits.
    const std::pair<std::int64_t, const char*> reads[] = {
        {5, "0005"}, {2578, "0a12"}, {74565, "12345"}, {1, "0001"}};
    for (const auto& [value, text] : reads) {
        configuration.VendorId = value;
        EXPECT_EQ(configuration.VendorIdHex(), text);
    }
    // Leading space, a plus sign and a 0x prefix are accepted, and reading stops at the first
    // character that is no hex digit, so a12zz gives 2578. Absent text, text without digits and
    // negative numbers give 0, and so does 8000000000000000, which is one more than a signed
    // 64-bit integer holds.
    const std::pair<std::optional<std::string>, std::int64_t> writes[] = {
        {"0A12", 2578},          {"0a12", 2578}, {"0x0a12", 2578},  {"a12zz", 2578}, {" a12", 2578},
        {"+0X0A12", 2578},       {"zz", 0},      {std::nullopt, 0}, {"", 0},         {"-5", 0},
        {"8000000000000000", 0}, {"0x", 0},
    };
    // The same configuration takes every text in turn, so a setter that kept the old value on bad
    // input would show: "zz" follows a 2578 and must reset it to 0.
    for (const auto& [text, value] : writes) {
        configuration.SetProductIdHex(text);
        EXPECT_EQ(configuration.ProductId, value) << text.value_or("(absent)");
        configuration.SetVendorIdHex(text);
        EXPECT_EQ(configuration.VendorId, value) << text.value_or("(absent)");
    }
}

TEST(CoreConfigurationIds, ToStringNamesVendorProductAndMode) {
    CoreConfiguration configuration;
    configuration.VendorId = 2578;
    configuration.ProductId = 1;
    configuration.ModeInt = 6;
    EXPECT_EQ(configuration.ToString(), "0a12 - 0001 - USB_DFU_8670_Prompt");
    // Only the mode changes. The text must follow it, so the mode name is worked out from the
    // current ModeInt on each call.
    configuration.ModeInt = 1;
    EXPECT_EQ(configuration.ToString(), "0a12 - 0001 - USB_8670");
}

// A core configuration with device-settings records owned here.
struct SettingsCase {
    CoreConfiguration configuration;
    // A deque, because adding at its end leaves references to earlier elements valid. The
    // configuration and the tests both point into it, and a growing vector would move the records
    // away.
    std::deque<DeviceSettings> settings;

    // Adds a record, links it and returns it for comparing addresses. Without min the record gets
    // no intervals, and max is then ignored. Ids count up from 1.
    DeviceSettings& Add(bool isDefault, bool isEnabled, const char* min = nullptr,
                        const char* max = nullptr) {
        auto& record = settings.emplace_back();
        record.DeviceSettingsId = static_cast<std::int64_t>(settings.size());
        record.IsDefaultSettings = isDefault;
        record.IsEnabled = isEnabled;
        if (min) record.SetVersionIntervals(std::vector{VersionInterval::initWithMinInterval(min, max)});
        // The link starts unset, so the first record has to create the list before anything can be
        // appended.
        if (!configuration.DeviceSettingsData)
            configuration.DeviceSettingsData = std::vector<DeviceSettings*>{};
        configuration.DeviceSettingsData->push_back(&record);
        return record;
    }
};

TEST(CoreConfigurationChoice, DeviceSettingsFittingTheVersionWinOverTheDefault) {
    SettingsCase c;
    auto& fallback = c.Add(true, true);
    auto& fitting = c.Add(false, true, "1.0", "2.0");
    // 1.5 lies within 1.0 to 2.0, so the fitting record wins although the default one was added
    // first. 3.0 lies outside, which leaves the default.
    EXPECT_EQ(c.configuration.GetDeviceSettings(V("1.5"), false), &fitting);
    EXPECT_EQ(c.configuration.GetDeviceSettings(V("3.0"), false), &fallback);
    EXPECT_EQ(c.configuration.GetDeviceSettings(nullptr, false), &fallback) << "no version fits no interval";
}

TEST(CoreConfigurationChoice, DisabledSettingsCountOnlyWhenAllowed) {
    SettingsCase c;
    auto& disabled = c.Add(false, false, "1.0", "2.0");
    auto& fallback = c.Add(true, true);
    // The disabled record comes first and fits 1.5. It is passed over here in favour of the
    // default, and wins on the next line, where disabled records are allowed.
    EXPECT_EQ(CoreConfiguration::GetDeviceSettings(&c.configuration, V("1.5"), false), &fallback);
    EXPECT_EQ(CoreConfiguration::GetDeviceSettings(&c.configuration, V("1.5"), true), &disabled);
}

TEST(CoreConfigurationChoice, EarlierRecordsWinTies) {
    SettingsCase c;
    auto& firstDefault = c.Add(true, true, "5.0", "6.0");
    c.Add(true, true);
    auto& firstFit = c.Add(false, true, "1.0", "2.0");
    c.Add(false, true, "1.0", "3.0");
    // Both 1.0 to 2.0 and 1.0 to 3.0 hold 1.5, so order decides. For 9.0 nothing fits, and the
    // first default is taken although its own interval is 5.0 to 6.0.
    EXPECT_EQ(c.configuration.GetDeviceSettings(V("1.5"), false), &firstFit);
    EXPECT_EQ(c.configuration.GetDeviceSettings(V("9.0"), false), &firstDefault)
        << "a default record is taken whatever its intervals";
}

TEST(CoreConfigurationChoice, NoDeviceSettings) {
    SettingsCase c;
    c.Add(false, true);  // a non-default record without intervals fits nothing
    c.Add(false, true, "1.0", "2.0");
    EXPECT_EQ(c.configuration.GetDeviceSettings(V("3.0"), false), nullptr);
    // A new configuration has an unset link rather than an empty list, and the static form on the
    // next line even takes a null configuration. Both must give null.
    EXPECT_EQ(CoreConfiguration().GetDeviceSettings(V("1.0"), false), nullptr);
    EXPECT_EQ(CoreConfiguration::GetDeviceSettings(nullptr, V("1.0"), true), nullptr);
}

TEST(CoreConfigurationChoice, DeviceSettingsLogLines) {
    SettingsCase c;
    c.Add(true, true);
    // Starts after the record is added, so only lines logged by the call itself are compared.
    LogCapture log;
    c.configuration.GetDeviceSettings(V("1.5"), false);
    // Fixes number, order and wording of the lines. The member function logs its own entry, then
    // the lines of the static overload it calls, then its result and exit.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "CoreConfiguration GetDeviceSettings(): Entering..",
                  "CoreConfiguration GetDeviceSettings(): fwVersion = 1.5, isDisabledItemsAllowed = false",
                  "CoreConfiguration GetDeviceSettings(coreConfiguration): Entering..",
                  "CoreConfiguration GetDeviceSettings(coreConfiguration): fwVersion = 1.5, "
                  "isDisabledItemsAllowed = false",
                  "CoreConfiguration GetDeviceSettings(coreConfiguration): default DeviceSettings found, "
                  "return",
                  "CoreConfiguration GetDeviceSettings(coreConfiguration): Exiting.",
                  "CoreConfiguration GetDeviceSettings(): return DeviceSettings",
                  "CoreConfiguration GetDeviceSettings(): Exiting.",
              }));
}

// A core configuration with ADK interval records and ADKs owned here.
struct AdkCase {
    CoreConfiguration configuration;
    // Deques for the same reason as in SettingsCase: the configuration points at the intervals,
    // and the intervals point at the ADKs.
    std::deque<AdkVersionInterval> intervals;
    std::deque<Adk> adks;

    // Without adkEnabled the interval gets no ADK, and without min it gets no version interval, so
    // each kind of incomplete record can be built. The returned pointer is the one GetAdk() is
    // expected to find.
    Adk* Add(std::optional<bool> adkEnabled, const char* min, const char* max, const char* version = "3.1") {
        auto& interval = intervals.emplace_back();
        if (min) interval.SetInterval(VersionInterval::initWithMinInterval(min, max));
        if (adkEnabled) {
            auto& adk = adks.emplace_back();
            adk.AdkId = static_cast<std::int64_t>(adks.size());
            adk.IsEnabled = *adkEnabled;
            adk.VersionString = version;
            interval.ADKData = &adk;
        }
        if (!configuration.AdkVersionIntervals)
            configuration.AdkVersionIntervals = std::vector<AdkVersionInterval*>{};
        configuration.AdkVersionIntervals->push_back(&interval);
        return interval.ADKData;
    }
};

TEST(CoreConfigurationChoice, AdkOfTheFirstUsableIntervalHoldingTheVersion) {
    AdkCase c;
    Adk* disabled = c.Add(false, "1.0", "2.0");
    Adk* enabled = c.Add(true, "1.0", "2.0");
    // Both intervals hold 1.5. The first ADK is disabled and passed over; with disabled ones
    // allowed on the next line, it wins by its position.
    EXPECT_EQ(c.configuration.GetAdk(V("1.5"), false), enabled);
    EXPECT_EQ(c.configuration.GetAdk(V("1.5"), true), disabled);
    EXPECT_EQ(c.configuration.GetAdk(V("2.5"), true), nullptr) << "there is no default ADK";
}

TEST(CoreConfigurationChoice, IntervalsWithoutAdkOrIntervalAreSkipped) {
    AdkCase c;
    c.Add(std::nullopt, "1.0", "2.0");
    c.Add(true, nullptr, nullptr);
    // Bounds of "x" hold version 1.5, so this third record is the first usable one after an
    // interval without an ADK and an ADK without an interval.
    Adk* adk = c.Add(true, "x", "x");
    EXPECT_EQ(CoreConfiguration::GetAdk(&c.configuration, V("1.5"), false), adk);
    EXPECT_EQ(CoreConfiguration::GetAdk(nullptr, V("1.5"), false), nullptr);
    EXPECT_EQ(CoreConfiguration().GetAdk(V("1.5"), false), nullptr);
}

TEST(CoreConfigurationChoice, AnAdkWithoutVersionIsReturnedWithoutItsVersionLine) {
    AdkCase c;
    Adk* adk = c.Add(true, "1.0", "2.0", "");
    LogCapture log;
    EXPECT_EQ(c.configuration.GetAdk(V("1.5"), false), adk);
    // Looks through every captured line, so neither the member function nor the static overload
    // may log a return line for an empty version.
    for (const auto& text : log.Texts())
        EXPECT_EQ(text.find("return Adk"), std::string::npos) << text;
    log.Clear();
    adk->VersionString = "3.1.2";
    c.configuration.GetAdk(V("1.5"), false);
    EXPECT_TRUE(log.Has(LogLevels::Debug, "CoreConfiguration GetAdk(coreConfiguration): return Adk 3.1.2"));
    EXPECT_TRUE(log.Has(LogLevels::Debug, "CoreConfiguration GetAdk(): return Adk 3.1.2"));
    // Without this, lines of the earlier calls would still be there for the last check, which is
    // about the failed search alone: 9 lies outside 1.0 to 2.0.
    log.Clear();
    c.configuration.GetAdk(V("9"), false);
    EXPECT_TRUE(log.Has(LogLevels::Debug, "CoreConfiguration GetAdk(): not found, return null"));
}

}  // namespace
