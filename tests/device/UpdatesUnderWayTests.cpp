// The record of the firmware updates under way, as a file of the user's data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "device/UpdatesUnderWay.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CorvaneTest;
using testsupport::ReadText;

class UpdatesUnderWayTest : public CorvaneTest {
  protected:
    static UpdateUnderWay Record(const std::string& id, std::int64_t location, std::string serial) {
        UpdateUnderWay update;
        update.Id = id;
        update.DeviceModelId = 1;
        update.DeviceModelName = "Kestrel 52";
        update.FirmwareId = 3;
        update.FirmwareVersion = "1.3";
        update.LocationId = location;
        update.SerialNumber = serial;
        update.UpdateModeSerialNumber = serial;
        return update;
    }
    static std::vector<std::string> Ids() {
        std::vector<std::string> ids;
        for (const auto& update : UpdatesUnderWay::All())
            ids.push_back(update.Id);
        return ids;
    }
    static fs::path Path() { return UpdatesUnderWay::FilePath(); }
    // What lies beside the file under another name.
    static std::vector<fs::path> KeptAside() {
        std::vector<fs::path> kept;
        for (const auto& each : fs::directory_iterator(Path().parent_path()))
            if (each.path() != Path() && each.path().filename().string().starts_with("UpdatesUnderWay.json."))
                kept.push_back(each.path());
        return kept;
    }
};

TEST_F(UpdatesUnderWayTest, AFileThatIsNoListOfRecordsIsKeptAsideAndNeverWrittenOver) {
    struct Case {
        const char* name;
        const char* why;
        std::string content;  // empty: something that is not a file
        bool pipe;
    };
    const Case cases[] = {
        {"cut short", "not-a-record-list", R"([{"Id": "5f3a", "DeviceMo)", false},
        {"an object, not a list", "not-a-record-list", R"({"Id": "5f3a"})", false},
        {"a list of numbers", "not-a-record-list", "[1, 2]", false},
        {"too large", "too-large", std::string(UpdatesUnderWay::kMaxFileSize, ' ') + "[]", false},
        {"a folder", "not-a-file", "", false},
        {"a pipe", "not-a-file", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path().parent_path());
        fs::create_directories(Path().parent_path());
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
        } else if (c.content.empty()) {
            fs::create_directory(Path());
        } else {
            std::ofstream(Path()) << c.content;
        }

        EXPECT_TRUE(UpdatesUnderWay::All().empty());
        const auto kept = KeptAside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(
            kept[0].filename().string().starts_with(std::string("UpdatesUnderWay.json.") + c.why + "-"))
            << kept[0];
        if (!c.content.empty()) {
            EXPECT_EQ(ReadText(kept[0]), c.content);
        }

        ASSERT_TRUE(UpdatesUnderWay::Keep(Record("a1", 0x1100000, "0001")));
        EXPECT_EQ(Ids(), std::vector<std::string>{"a1"});
        EXPECT_EQ(KeptAside(), kept) << "what was kept aside stays as it was";
        struct stat written {};
        ASSERT_EQ(::stat(Path().c_str(), &written), 0);
        EXPECT_TRUE(S_ISREG(written.st_mode));
    }
}

TEST_F(UpdatesUnderWayTest, ARecordThatIsNotWholeIsPassedOver) {
    const std::string whole =
        R"({"Id": "a1", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "FirmwareId": 3,
            "FirmwareVersion": "1.3", "LocationId": 17825792})";
    const std::string custom =
        R"({"Id": "c1", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "IsCustomFirmware": true,
            "LocationId": 17825793})";
    const std::string broken[] = {
        R"({"DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "FirmwareId": 3, "FirmwareVersion": "1.3",
            "LocationId": 17825794})",
        R"({"Id": "b2", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "FirmwareId": 3,
            "FirmwareVersion": "1.3"})",
        R"({"Id": "b3", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "LocationId": 17825795})",
        R"({"Id": "b4", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "IsCustomFirmware": true,
            "FirmwareId": 3, "FirmwareVersion": "1.3", "LocationId": 17825796})",
        R"({"Id": "b5", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "FirmwareId": 3,
            "FirmwareVersion": "1.3", "LocationId": 4294967296})",
        R"({"Id": "b6", "DeviceModelId": "1", "DeviceModelName": "Kestrel 52", "FirmwareId": 3,
            "FirmwareVersion": "1.3", "LocationId": 17825797})",
        R"({"Id": "b7", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52", "FirmwareId": 3,
            "FirmwareVersion": "1.3", "LocationId": 17825798, "SerialNumber": ")" +
            std::string(400, '7') + R"("})",
    };
    std::string text = "[" + whole;
    for (const auto& each : broken)
        text += ", " + each;
    text += ", " + custom + "]";
    fs::create_directories(Path().parent_path());
    std::ofstream(Path()) << text;

    EXPECT_EQ(Ids(), (std::vector<std::string>{"a1", "c1"}));
    EXPECT_TRUE(KeptAside().empty()) << "a list of records, of which some are not whole, is no damaged file";
}

TEST_F(UpdatesUnderWayTest, OneRecordPerHeadsetAndTheNewestSixteen) {
    // At another port with the serial number it showed in both modes: the same headset.
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("moved", 0x1100000, "0001")));
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("moved again", 0x1200000, "0001")));
    EXPECT_EQ(Ids(), std::vector<std::string>{"moved again"});
    // At the same port, another chip by its serial number.
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("another chip", 0x1200000, "0002")));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"moved again", "another chip"}));
    // At the same port, with no serial number to tell it from either.
    auto unknown = Record("at its port", 0x1200000, "");
    unknown.SerialNumber.reset();
    unknown.UpdateModeSerialNumber.reset();
    ASSERT_TRUE(UpdatesUnderWay::Keep(unknown));
    EXPECT_EQ(Ids(), std::vector<std::string>{"at its port"});

    UpdatesUnderWay::Forget("at its port");
    EXPECT_TRUE(Ids().empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "h" + std::to_string(i);
        ASSERT_TRUE(UpdatesUnderWay::Keep(Record(id, 0x1100000 + i, "s" + std::to_string(i))));
        if (i >= 4) expected.push_back(id);
    }
    EXPECT_EQ(Ids(), expected) << "the oldest go first";
}

}  // namespace
