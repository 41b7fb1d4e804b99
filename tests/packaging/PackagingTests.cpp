#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "driver/ZyrUSBDriverPersonality.h"

namespace {

using Identity = std::pair<unsigned, unsigned>;

std::set<Identity> RuleIdentities(const std::string& subsystem) {
    std::ifstream rules(std::string(CORVANE_SOURCE_DIR) + "/resources/linux/60-corvane-headsets.rules");
    EXPECT_TRUE(rules.good());
    const std::regex ids(R"re(ATTRS?\{idVendor\}=="([0-9a-f]{4})".*ATTRS?\{idProduct\}=="([0-9a-f]{4})")re");
    std::set<Identity> found;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#' ||
            line.find("SUBSYSTEM==\"" + subsystem + "\"") == std::string::npos)
            continue;
        std::smatch match;
        if (std::regex_search(line, match, ids))
            found.emplace(std::stoul(match[1], nullptr, 16), std::stoul(match[2], nullptr, 16));
    }
    return found;
}

// The usb rules, each as the ID_USB_INTERFACES patterns it requires and whether it gives the node to
// the user at the seat.
struct UsbRule {
    std::vector<std::string> interfacePatterns;
    bool seatUser = false;
    bool grants = false;  // sets a mode or a group
};

std::vector<UsbRule> UsbRules() {
    std::ifstream rules(std::string(CORVANE_SOURCE_DIR) + "/resources/linux/60-corvane-headsets.rules");
    EXPECT_TRUE(rules.good());
    const std::regex pattern(R"re(ENV\{ID_USB_INTERFACES\}=="([^"]*)")re");
    std::vector<UsbRule> found;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#' || line.find("SUBSYSTEM==\"usb\"") == std::string::npos) continue;
        UsbRule rule;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator();
             ++it)
            rule.interfacePatterns.push_back((*it)[1]);
        rule.seatUser = line.find("uaccess") != std::string::npos;
        rule.grants = line.find("MODE=") != std::string::npos || line.find("GROUP=") != std::string::npos;
        found.push_back(std::move(rule));
    }
    return found;
}

// What udev's usb_id puts in ID_USB_INTERFACES: ":" and then class, subclass and protocol of each
// interface in hex, each followed by ":".
std::string InterfacesProperty(const std::vector<platform::kernel::UsbDeviceSummary::Interface>& interfaces) {
    std::string text = ":";
    char triple[8];
    for (const auto& each : interfaces) {
        std::snprintf(triple, sizeof triple, "%02x%02x%02x:", each.interfaceClass, each.subClass,
                      each.protocol);
        text += triple;
    }
    return text;
}

TEST(UdevRulesTest, UsbfsNodesOfWhatTheDriverServesGoToTheHostAndNoneToTheSeatUser) {
    using Interface = platform::kernel::UsbDeviceSummary::Interface;
    const Interface kHci{0, 0xE0, 1, 1}, kHid{1, 0x03, 0, 0}, kRunTime{2, 0xFE, 1, 1};
    const Interface kRunTime10{2, 0xFE, 1, 0}, kDfuMode{0, 0xFE, 1, 2}, kOther{2, 0xFE, 2, 0};
    const std::vector<std::vector<Interface>> kLayouts = {
        {kHci, kHid, kRunTime}, {kHci, kRunTime10}, {kDfuMode}, {kHid, kRunTime}, {kHci, kHid}, {kHid},
        {kHci, kOther},
    };
    const auto rules = UsbRules();
    ASSERT_FALSE(rules.empty());
    for (const auto& rule : rules)
        EXPECT_FALSE(rule.seatUser) << "no usbfs node for the seat user";
    for (const auto& layout : kLayouts) {
        const std::string property = InterfacesProperty(layout);
        bool granted = false;
        for (const auto& rule : rules) {
            if (!rule.grants) continue;
            bool all = true;
            for (const auto& each : rule.interfacePatterns)
                all = all && fnmatch(each.c_str(), property.c_str(), 0) == 0;
            granted = granted || all;
        }
        EXPECT_EQ(granted, zyr::IsServedDevice({0x0A12, 0x4A10, layout})) << property;
    }
}

TEST(UdevRulesTest, OpenTheRunTimeHidInterfaceForTheExternalFlash) {
    EXPECT_EQ(RuleIdentities("hidraw"), (std::set<Identity>{{0x0A12, 0x0001}}));
}

}  // namespace
