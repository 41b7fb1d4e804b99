#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/HeadsetConfig.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"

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

// The HID interface goes to plugdev and the seat by the driver host's own rule, whatever the ids: a
// rule naming ids would miss a model at its own and take in a device that is no headset.
TEST(UdevRulesTest, TheHidInterfaceOfEveryHeadsetTheHostServesAndNoOtherGoesToTheUser) {
    EXPECT_TRUE(RuleIdentities("hidraw").empty());
    std::ifstream rules(std::string(CORVANE_SOURCE_DIR) + "/resources/linux/60-corvane-headsets.rules");
    int granting = 0;
    std::string line;
    while (std::getline(rules, line)) {
        if (line.empty() || line[0] == '#' || line.find("GROUP=") == std::string::npos) continue;
        ++granting;
        EXPECT_NE(line.find("SUBSYSTEM==\"hidraw\""), std::string::npos) << line;
        EXPECT_NE(line.find("PROGRAM=\"corvane-headset-match %S%p\""), std::string::npos) << line;
        EXPECT_NE(line.find("GROUP=\"plugdev\""), std::string::npos) << line;
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
    }
    EXPECT_EQ(granting, 1);
}

// corvane-headset-match as udev runs it: given the sysfs path of a hidraw node, it follows sysfs up to
// the USB device and judges that by its descriptors. Here on a sysfs tree of its own making, with the
// links and attributes the kernel gives each kind of device.
class HeadsetMatchTest : public ::testing::Test {
  protected:
    std::filesystem::path Root() const { return folder_.Path(); }

    // A device that the kernel files under `subsystem` ("bus/usb", "class/hidraw", ...), with the
    // DEVTYPE of its uevent.
    std::filesystem::path AddSysfsDevice(const std::filesystem::path& folder, const std::string& subsystem,
                                         const std::string& type = {}) {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(Root() / subsystem);
        std::filesystem::create_directory_symlink(Root() / subsystem, folder / "subsystem");
        std::ofstream(folder / "uevent") << (type.empty() ? "" : "DEVTYPE=" + type + "\n");
        return folder;
    }

    // A USB device with this layout at port `name` of the first bus.
    std::filesystem::path AddUsbDevice(const std::string& name, const sim::DeviceLayout& layout) {
        const auto device =
            AddSysfsDevice(Root() / "devices/pci0000:00/0000:00:14.0/usb1" / name, "bus/usb", "usb_device");
        std::vector<std::uint8_t> bytes = layout.DeviceDescriptor();
        const auto configuration = layout.ConfigurationDescriptor();
        bytes.insert(bytes.end(), configuration.begin(), configuration.end());
        std::ofstream(device / "descriptors", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(device / "idVendor") << "0a12\n";
        return device;
    }

    std::filesystem::path AddInterface(const std::filesystem::path& device, int number,
                                       const std::string& interfaceClass) {
        const auto interface =
            AddSysfsDevice(device / (device.filename().string() + ":1." + std::to_string(number)), "bus/usb",
                           "usb_interface");
        std::ofstream(interface / "bInterfaceClass") << interfaceClass << "\n";
        return interface;
    }

    // A HID device called `name` below `parent`, and its hidraw node `node`; the node's path.
    std::string AddHidNode(const std::filesystem::path& parent, const std::string& name,
                           const std::string& node) {
        const auto hid = AddSysfsDevice(parent / name, "bus/hid");
        const auto hidraw = AddSysfsDevice(hid / "hidraw" / node, "class/hidraw");
        std::filesystem::create_directory_symlink(hid, hidraw / "device");
        return hidraw.string();
    }

    // A USB device with this layout, a HID interface of it and the node of the HID device on that.
    std::string AddDevice(const std::string& name, const sim::DeviceLayout& layout) {
        return AddHidNode(AddInterface(AddUsbDevice(name, layout), 1, "03"), "0003:0A12:0001.0001",
                          "hidraw0");
    }

    int Match(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{CORVANE_HEADSET_MATCH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testsupport::RunProgram(command, folder_.Path() + "/output");
    }

    testsupport::TemporaryFolder folder_;
};

TEST_F(HeadsetMatchTest, AHeadsetAtAnyIdsMatchesAndOtherDevicesDoNot) {
    sim::HeadsetConfig other;
    other.vendorId = 0x05AC;
    other.runTimeProductId = 0x4A10;
    sim::HeadsetConfig usbAudio;
    usbAudio.editRunTimeLayout = sim::AudioInsteadOfHid;
    const sim::HeadsetConfig adapter = sim::HeadsetConfig::PlainAdapter();
    sim::DeviceLayout keyboard = sim::RunTimeLayout(sim::HeadsetConfig{}, "Keyboard");
    keyboard.interfaces = {sim::InterfaceLayout{0, 0x03, 1, 1, sim::InterfaceFunction::None, {}, {}}};
    sim::DeviceLayout hciHid = sim::RunTimeLayout(adapter, "Adapter with a HID proxy");
    hciHid.interfaces.erase(hciHid.interfaces.begin() + 2);  // no DFU interface

    const struct {
        const char* name;
        sim::DeviceLayout layout;
        int status;
    } kCases[] = {
        {"headset", sim::RunTimeLayout(sim::HeadsetConfig{}, "Zyr Headset"), 0},
        {"headset at another maker's ids", sim::RunTimeLayout(other, "Other"), 0},
        {"normal USB headset", sim::RunTimeLayout(usbAudio, "Zyr Headset"), 0},
        {"plain adapter", sim::RunTimeLayout(adapter, adapter.product), 1},
        {"keyboard", keyboard, 1},
        {"HCI and HID without DFU", hciHid, 1},
    };
    int port = 1;
    for (const auto& each : kCases) {
        const std::string node = AddDevice("1-" + std::to_string(port++), each.layout);
        EXPECT_EQ(Match({node, folder_.Path() + "/none"}), each.status) << each.name;
    }
    EXPECT_EQ(Match({folder_.Path() + "/devices/gone/hidraw9", folder_.Path() + "/none"}), 1) << "no device";
    EXPECT_EQ(Match({}), 2) << "no path";
}

// A headset's node is one of a HID device directly on one of its own HID interfaces: a keyboard paired
// over its Bluetooth, or a HID device some driver made on its HID device, has the headset above it too
// and is none of its.
TEST_F(HeadsetMatchTest, OnlyTheNodeOfAHidDeviceOnTheHeadsetsOwnHidInterfaceMatches) {
    const auto headset = AddUsbDevice("1-8", sim::RunTimeLayout(sim::HeadsetConfig{}, "Zyr Headset"));
    const auto hci = AddInterface(headset, 0, "e0");
    const auto hidInterface = AddInterface(headset, 3, "03");
    const std::string own = AddHidNode(hidInterface, "0003:0A12:1004.0005", "hidraw3");
    AddSysfsDevice(hci / "bluetooth/hci0", "class/bluetooth");
    const auto connection = AddSysfsDevice(hci / "bluetooth/hci0/hci0:256", "class/bluetooth");
    const auto uhid = AddSysfsDevice(Root() / "devices/virtual/misc/uhid", "class/misc");
    std::filesystem::create_directory_symlink(own, Root() / "class/hidraw/hidraw3");

    const struct {
        const char* name;
        std::string path;
        int status;
    } kCases[] = {
        {"the headset's own node", own, 0},
        {"the same through its class link", Root() / "class/hidraw/hidraw3", 0},
        {"a keyboard paired over the headset's Bluetooth",
         AddHidNode(connection, "0005:046D:B342.0020", "hidraw7"), 1},
        {"a HID device made on the headset's HID device",
         AddHidNode(std::filesystem::path(own).parent_path().parent_path(), "0003:0A12:1005.0006", "hidraw4"),
         1},
        {"a HID device on the headset's HCI interface", AddHidNode(hci, "0003:0A12:1006.0007", "hidraw5"), 1},
        {"a HID device of another bus on the headset's HID interface",
         AddHidNode(hidInterface, "0005:0A12:1004.0008", "hidraw6"), 1},
        {"a uhid device at USB's bus number", AddHidNode(uhid, "0003:0A12:1004.0009", "hidraw8"), 1},
        {"the headset's HID interface", hidInterface, 1},
        {"the headset itself", headset, 1},
    };
    for (const auto& each : kCases)
        EXPECT_EQ(Match({each.path, Root() / "none"}), each.status) << each.name;
}

TEST_F(HeadsetMatchTest, IdsRootNamesMatchWhenTheListIsOnlyRootsToChange) {
    const sim::HeadsetConfig adapter = sim::HeadsetConfig::PlainAdapter();
    const std::string node = AddDevice("1-1", sim::RunTimeLayout(adapter, adapter.product));
    const std::string list = folder_.Path() + "/headsets";
    std::ofstream(list) << "# ours\n0a12:0001\n";
    ::chmod(list.c_str(), 0644);
    ::chmod(folder_.Path().c_str(), 0755);
    if (::geteuid() == 0) {
        EXPECT_EQ(Match({node, list}), 0);
    }
    ::chmod(list.c_str(), 0664);
    EXPECT_EQ(Match({node, list}), 1) << "a list its group may change names nothing";
    EXPECT_NE(testsupport::ReadText(folder_.Path() + "/output").find("only root may change"),
              std::string::npos);
}

}  // namespace
