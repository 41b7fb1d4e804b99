#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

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

// The driver host runs as root and opens the headsets' usbfs nodes as their owner: a rule that gave one
// to a group or to the user at the seat would open a Bluetooth adapter of the same layout to them too.
TEST(UdevRulesTest, NoUsbfsNodeIsGivenToAGroupOrTheSeatUser) {
    std::ifstream rules(std::string(CORVANE_SOURCE_DIR) + "/resources/linux/60-corvane-headsets.rules");
    ASSERT_TRUE(rules.good());
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#' || line.find("SUBSYSTEM==\"usb\"") == std::string::npos) continue;
        EXPECT_EQ(line.find("MODE="), std::string::npos) << line;
        EXPECT_EQ(line.find("GROUP="), std::string::npos) << line;
        EXPECT_EQ(line.find("uaccess"), std::string::npos) << line;
    }
}

TEST(UdevRulesTest, OpenTheRunTimeHidInterfaceForTheExternalFlash) {
    EXPECT_EQ(RuleIdentities("hidraw"), (std::set<Identity>{{0x0A12, 0x0001}}));
}

}  // namespace
