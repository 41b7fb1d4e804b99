// The record of the firmware updates under way, as a file of the user's data folder.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "device/UpdatesUnderWay.h"
#include "native/DevicePropertiesClass.h"
#include "platform/store/FileLock.h"
#include "tests/model/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using platform::store::FileLock;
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
        update.SeenInUpdateMode = true;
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

// Whether the chip took the whole image is kept with the record; a record of an earlier version, which does
// not say, reads as one whose image was not written (the update writes it again).
TEST_F(UpdatesUnderWayTest, WhetherTheImageWasWrittenIsKeptAndAnEarlierRecordReadsAsNotWritten) {
    fs::create_directories(Path().parent_path());
    std::ofstream(Path()) << R"([{"Id": "e1", "DeviceModelId": 1, "DeviceModelName": "Kestrel 52",
        "FirmwareId": 3, "FirmwareVersion": "1.3", "LocationId": 17825792, "SeenInUpdateMode": true}])";
    auto all = UpdatesUnderWay::All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all.front().ImageWritten);

    auto written = Record("w1", 17825793, "0042");
    written.ImageWritten = true;
    ASSERT_TRUE(UpdatesUnderWay::Keep(written));
    all = UpdatesUnderWay::All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Id, "e1");
    EXPECT_FALSE(all[0].ImageWritten) << "kept as it was read";
    EXPECT_TRUE(all[1].ImageWritten);
    EXPECT_NE(ReadText(Path()).find("\"ImageWritten\": true"), std::string::npos) << ReadText(Path());
}

TEST_F(UpdatesUnderWayTest, OneRecordPerHeadsetAndTheNewestSixteen) {
    // At another port with the serial number it showed in both modes: the same headset.
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("moved", 0x1100000, "0001")));
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("moved again", 0x1200000, "0001")));
    EXPECT_EQ(Ids(), std::vector<std::string>{"moved again"});
    // At the same port, another chip by its serial number.
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("another chip", 0x1200000, "0002")));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"moved again", "another chip"}));
    // Cut before its update mode was seen, then updated again at another port: by its serial number.
    auto unseen = Record("unseen", 0x1300000, "0003");
    unseen.UpdateModeSerialNumber.reset();
    unseen.SeenInUpdateMode = false;
    ASSERT_TRUE(UpdatesUnderWay::Keep(unseen));
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("0003 again", 0x1400000, "0003")));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"moved again", "another chip", "0003 again"}));
    // At the same port, with no serial number: another headset than those with one.
    auto unknown = Record("at its port", 0x1200000, "");
    unknown.SerialNumber.reset();
    unknown.UpdateModeSerialNumber.reset();
    ASSERT_TRUE(UpdatesUnderWay::Keep(unknown));
    EXPECT_EQ(Ids(), (std::vector<std::string>{"moved again", "another chip", "0003 again", "at its port"}));
    // Of those without one, one per port.
    unknown.Id = "at its port again";
    ASSERT_TRUE(UpdatesUnderWay::Keep(unknown));
    EXPECT_EQ(Ids(),
              (std::vector<std::string>{"moved again", "another chip", "0003 again", "at its port again"}));

    // Back in its run-time mode: the records of its serial number end.
    UpdatesUnderWay::ForgetHeadset("0002");
    EXPECT_EQ(Ids(), (std::vector<std::string>{"moved again", "0003 again", "at its port again"}));
    for (const auto& id : Ids())
        UpdatesUnderWay::Forget(id);
    EXPECT_TRUE(Ids().empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "h" + std::to_string(i);
        ASSERT_TRUE(UpdatesUnderWay::Keep(Record(id, 0x1100000 + i, "s" + std::to_string(i))));
        if (i >= 4) expected.push_back(id);
    }
    EXPECT_EQ(Ids(), expected) << "the oldest go first";
}

// Whatever the records hold, the file is one the reader takes back: the oldest give way.
TEST_F(UpdatesUnderWayTest, TheFileNeverOutgrowsWhatItsReaderTakesBack) {
    // Control characters are written escaped, six characters each: a record of the longest texts takes
    // about 10 KiB, so that the file holds no more than six of them.
    const auto longest = [](std::size_t length, char fill, int i) {
        const std::string own = std::to_string(i);
        return std::string(length - own.size(), fill) + own;
    };
    std::vector<std::string> all;
    for (int i = 0; i < static_cast<int>(UpdatesUnderWay::kMaxRecords); ++i) {
        // A headset of its own: its own serial number in both modes.
        auto update = Record(longest(256, '\x01', i), 0x1100000 + i, longest(378, '\x02', i));
        update.DeviceModelName = longest(256, '\x04', i);
        update.FirmwareVersion = longest(256, '\x05', i);
        update.FromVersion = longest(256, '\x06', i);
        ASSERT_TRUE(update.IsWhole());
        ASSERT_TRUE(UpdatesUnderWay::Keep(update));
        all.push_back(update.Id);
        const auto ids = Ids();
        ASSERT_FALSE(ids.empty()) << "record " << i << " set the file aside";
        EXPECT_EQ(ids.back(), update.Id) << "the newest is kept";
        EXPECT_LE(fs::file_size(Path()), UpdatesUnderWay::kMaxFileSize);
    }
    const auto ids = Ids();
    EXPECT_LT(ids.size(), UpdatesUnderWay::kMaxRecords) << "the size, not the count, left the oldest out";
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), all.end() - static_cast<std::ptrdiff_t>(ids.size())))
        << "the newest are kept";
    EXPECT_TRUE(KeptAside().empty());
}

// A chip in its update mode, at a port and showing a serial number, named by a record only when it surely
// is that record's headset: by its own serial number anywhere, by what it shows at the record's port, and at
// a port no record names by what it shows there and its ids, when nothing else may be that headset.
TEST_F(UpdatesUnderWayTest, ARecordNamesAChipInItsUpdateModeOnlyWhenItSurelyIsItsHeadset) {
    constexpr std::int64_t kPort = 0x1100000;
    constexpr std::int64_t kOtherPort = 0x1200000;
    constexpr std::int64_t kThirdPort = 0x1300000;
    const auto unseen = [](UpdateUnderWay update) {
        update.UpdateModeSerialNumber.reset();
        update.SeenInUpdateMode = false;
        return update;
    };
    const auto showing = [](UpdateUnderWay update, std::optional<std::string> inUpdateMode) {
        update.UpdateModeSerialNumber = std::move(inUpdateMode);
        return update;
    };
    const auto serialLess = [](UpdateUnderWay update) {
        update.SerialNumber.reset();
        return update;
    };
    const auto none = [&](const char* id, std::int64_t port) {
        return serialLess(showing(Record(id, port, ""), {}));
    };
    using Listed = UpdatesUnderWay::NamedChip;
    struct Case {
        const char* name;
        std::vector<UpdateUnderWay> records;  // oldest first
        std::int64_t port;
        std::optional<std::string> serial;
        std::optional<std::string> named;  // the id of the record that names the chip
        bool byPortAlone = false;
        bool atAnotherPort = false;
        // The records whose model's update mode has the chip's ids (by default every record's).
        std::optional<std::vector<std::string>> ids = std::nullopt;
        std::vector<Listed> listed = {};  // records naming the chips listed now
        std::vector<std::string> contested = {};
    };
    const Case cases[] = {
        {"its own serial number in both modes, at another port",
         {Record("own", kPort, "0001")},
         kOtherPort,
         "0001",
         "own"},
        {"another chip by its serial number, at the port",
         {Record("own", kPort, "0001")},
         kPort,
         "0002",
         std::nullopt},
        {"no serial number where its headset showed its own",
         {Record("own", kPort, "0001")},
         kPort,
         std::nullopt,
         std::nullopt},
        {"no serial number at another port, where its headset showed its own",
         {Record("own", kPort, "0001")},
         kOtherPort,
         std::nullopt,
         std::nullopt},
        {"never seen in its update mode: its own serial number, at another port",
         {unseen(Record("unseen", kPort, "0001"))},
         kOtherPort,
         "0001",
         "unseen"},
        {"never seen in its update mode: another chip at its port",
         {unseen(Record("unseen", kPort, "0001"))},
         kPort,
         "0002",
         std::nullopt},
        {"never seen in its update mode: a chip without a serial number at its port",
         {unseen(Record("unseen", kPort, "0001"))},
         kPort,
         std::nullopt,
         std::nullopt},
        {"never seen in its update mode and no serial number: nothing names it",
         {serialLess(unseen(Record("nothing", kPort, "")))},
         kPort,
         std::nullopt,
         std::nullopt},
        {"never seen in its update mode and no serial number: nothing names it at another port either",
         {serialLess(unseen(Record("nothing", kPort, "")))},
         kOtherPort,
         std::nullopt,
         std::nullopt},
        {"a boot loader's serial number at its port",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kPort,
         "BOOT",
         "loader",
         true},
        {"a boot loader's serial number at another port, with the ids of its model's update mode",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kOtherPort,
         "BOOT",
         "loader",
         false,
         true},
        {"a boot loader's serial number at another port, with other ids",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kOtherPort,
         "BOOT",
         std::nullopt,
         false,
         false,
         std::vector<std::string>{}},
        {"no serial number where its headset showed a boot loader's",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kPort,
         std::nullopt,
         std::nullopt},
        {"no serial number at another port, where its headset showed a boot loader's",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kOtherPort,
         std::nullopt,
         std::nullopt},
        {"its headset's own serial number where it showed a boot loader's",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kPort,
         "0001",
         std::nullopt},
        {"another boot loader's serial number at another port",
         {showing(Record("loader", kPort, "0001"), "BOOT")},
         kOtherPort,
         "LOADER",
         std::nullopt},
        {"no serial number in either mode, at its port",
         {none("none", kPort)},
         kPort,
         std::nullopt,
         "none",
         true},
        {"no serial number in either mode, at another port, with the ids of its model's update mode",
         {none("none", kPort)},
         kOtherPort,
         std::nullopt,
         "none",
         false,
         true},
        {"no serial number in either mode, at another port, with other ids",
         {none("none", kPort)},
         kOtherPort,
         std::nullopt,
         std::nullopt,
         false,
         false,
         std::vector<std::string>{}},
        {"a chip with a serial number where a headset without one was",
         {none("none", kPort)},
         kPort,
         "0002",
         std::nullopt},
        {"a chip with a serial number no record holds, at another port",
         {none("none", kPort)},
         kOtherPort,
         "0002",
         std::nullopt},
        {"its own record by serial number over a newer one at the port",
         {Record("own", kOtherPort, "0001"), none("newer", kPort)},
         kPort,
         "0001",
         "own"},
        {"two records fit by the port alike",
         {showing(Record("first", kPort, "0001"), "BOOT"), showing(Record("second", kPort, "0002"), "BOOT")},
         kPort,
         "BOOT",
         std::nullopt},
        {"the record of its port over one at another port",
         {none("there", kOtherPort), none("here", kPort)},
         kPort,
         std::nullopt,
         "here",
         true},
        {"at another port, two records fit alike",
         {none("first", kPort), none("second", kThirdPort)},
         kOtherPort,
         std::nullopt,
         std::nullopt},
        {"at another port, two records, one of whose model's update mode has the chip's ids",
         {none("first", kPort), none("second", kThirdPort)},
         kOtherPort,
         std::nullopt,
         "second",
         false,
         true,
         std::vector<std::string>{"second"}},
        {"at another port, where another update was cut short",
         {none("first", kPort), unseen(Record("there", kOtherPort, "0009"))},
         kOtherPort,
         std::nullopt,
         std::nullopt},
        {"at another port, its record names a chip listed at its own port",
         {none("none", kPort)},
         kOtherPort,
         std::nullopt,
         std::nullopt,
         false,
         false,
         std::nullopt,
         {Listed{"none", kPort, false}}},
        {"at another port, its record names a chip listed at a third port: neither is sure",
         {none("none", kPort)},
         kOtherPort,
         std::nullopt,
         std::nullopt,
         false,
         false,
         std::nullopt,
         {Listed{"none", kThirdPort, true}},
         {"none"}},
        {"at another port, one record names a chip listed at a third port, another fits",
         {none("listed", kPort), none("free", kThirdPort)},
         kOtherPort,
         std::nullopt,
         std::nullopt,
         false,
         false,
         std::nullopt,
         {Listed{"listed", 0x1400000, true}},
         {"listed"}},
        {"at its own port, its record named a chip listed elsewhere: its own port first",
         {none("none", kPort)},
         kPort,
         std::nullopt,
         "none",
         true,
         false,
         std::nullopt,
         {Listed{"none", kOtherPort, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path().parent_path());
        for (const auto& record : c.records)
            ASSERT_TRUE(UpdatesUnderWay::Keep(record));
        ASSERT_EQ(UpdatesUnderWay::All().size(), c.records.size());
        DevicePropertiesClass arrival;
        arrival.setVendorId(0x0A12);
        arrival.setProductId(0xFFFF);
        arrival.setLocationId(static_cast<std::int32_t>(c.port));
        arrival.setSerialNumber(c.serial);
        UpdatesUnderWay::Around around;
        around.showsUpdateModeOf = [&c](const UpdateUnderWay& update) {
            return !c.ids || std::find(c.ids->begin(), c.ids->end(), update.Id) != c.ids->end();
        };
        around.listed = c.listed;
        const auto naming = UpdatesUnderWay::Of(arrival, around);
        EXPECT_EQ(naming.match ? std::optional(naming.match->update.Id) : std::nullopt, c.named);
        if (naming.match) {
            EXPECT_EQ(naming.match->byPortAlone, c.byPortAlone);
            EXPECT_EQ(naming.match->atAnotherPort, c.atAnotherPort);
        }
        EXPECT_EQ(naming.contested, c.contested);
        // Without what the catalogue says of its ids, no record names a chip at another port.
        const auto alone = UpdatesUnderWay::Of(arrival);
        EXPECT_EQ(alone ? std::optional(alone->update.Id) : std::nullopt,
                  c.atAnotherPort || !c.contested.empty() ? std::nullopt : c.named);
    }
}

// Two processes changing the record at the same time: neither loses what the other kept.
TEST_F(UpdatesUnderWayTest, TwoProcessesWritingTheRecordLoseNoneOfIt) {
    constexpr int kEach = static_cast<int>(UpdatesUnderWay::kMaxRecords) / 2;
    // Each writer says it is ready on one pipe and starts when the other reaches its end: both write at
    // once, whatever it took each to start.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> writers;
    for (const char* prefix : {"a", "b"}) {
        std::vector<std::string> words{UPDATES_UNDER_WAY_WRITER, Root(), prefix,
                                       std::to_string(kEach),    "4",    std::to_string(ready[1]),
                                       std::to_string(go[0])};
        auto argv = testsupport::ExecVector(words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid > 0) writers.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // A writer that ended before it was ready closes its end: the read then ends too.
    char said[2];
    std::size_t got = 0;
    for (ssize_t n = 0; got < sizeof said && (n = ::read(ready[0], said + got, sizeof said - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(ready[0]);
    ::close(go[1]);
    EXPECT_EQ(writers.size(), 2u);
    EXPECT_EQ(got, sizeof said) << "a writer ended before it was ready";
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto ids = Ids();
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < kEach; ++i)
            expected.push_back(prefix + std::to_string(i));
    EXPECT_EQ(ids, expected);
}

// A file system without locks (a home on NFS without its lock service): the record is kept and changed
// without the lock, and the log says so once.
int NoLocks(int, int) {
    errno = ENOLCK;
    return -1;
}

TEST_F(UpdatesUnderWayTest, WhereTheFileSystemGivesNoLocksTheRecordIsWrittenWithoutThemAndThatIsSaidOnce) {
    LogCapture log;
    FileLock::SetLockCallForTesting(&NoLocks);
    const bool first = UpdatesUnderWay::Keep(Record("a1", 0x1100000, "0001")).done;
    const bool second = UpdatesUnderWay::Keep(Record("a2", 0x1200000, "0002")).done;
    UpdatesUnderWay::Forget("a1");
    UpdatesUnderWay::ForgetHeadset("0002");
    const bool third = UpdatesUnderWay::Keep(Record("a3", 0x1300000, "0003")).done;
    FileLock::SetLockCallForTesting(nullptr);
    EXPECT_TRUE(first && second && third);
    EXPECT_EQ(Ids(), std::vector<std::string>{"a3"});
    const auto texts = log.Texts();
    EXPECT_EQ(std::count_if(
                  texts.begin(), texts.end(),
                  [](const std::string& text) { return text.find("gives no locks") != std::string::npos; }),
              1)
        << ::testing::PrintToString(texts);
}

// flock as it is, and a count of the times it answered that another holder has the lock.
std::atomic<int> busyAnswers{0};
int CountingBusy(int fd, int operation) {
    const int result = ::flock(fd, operation);
    const int error = errno;
    if (result != 0 && error == EWOULDBLOCK) {
        busyAnswers.fetch_add(1);
        busyAnswers.notify_all();
    }
    errno = error;
    return result;
}

// A writer here waits for the lock another process holds (a process stopped while it wrote): a read goes
// on meanwhile, and the writer writes once the lock is let go.
TEST_F(UpdatesUnderWayTest, AReadDoesNotWaitForTheLockAWriterWaitsFor) {
    ASSERT_TRUE(UpdatesUnderWay::Keep(Record("kept", 0x1100000, "0001")));
    // Another open of the lock file holds it as another process would.
    auto other = std::make_unique<FileLock>((Path().parent_path() / "UpdatesUnderWay.lock").string());
    ASSERT_TRUE(other->IsHeld());
    busyAnswers = 0;
    FileLock::SetLockCallForTesting(&CountingBusy);
    std::atomic<bool> writerReturned{false};
    bool written = false;
    std::thread writer([&] {
        written = UpdatesUnderWay::Keep(Record("waited", 0x1200000, "0002")).done;
        writerReturned = true;
    });
    busyAnswers.wait(0);  // the writer has found the lock held
    const auto read = Ids();
    // The writer gives up only after its wait for the lock: a read that waited for it comes after.
    const bool readFirst = !writerReturned.load();
    other.reset();
    writer.join();
    FileLock::SetLockCallForTesting(nullptr);
    EXPECT_TRUE(readFirst) << "the read waited for the writer's wait";
    EXPECT_EQ(read, std::vector<std::string>{"kept"});
    EXPECT_TRUE(written) << "written once the lock was let go";
    EXPECT_EQ(Ids(), (std::vector<std::string>{"kept", "waited"}));
}

}  // namespace
