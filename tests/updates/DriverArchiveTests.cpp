/*
 * Exercises DriverArchive on zip files built for each test, first the check of entry names by
 * itself, then whole unpackings into a temporary folder. The fixture lays the archive beside a
 * nested unpack folder, so a listing of the parent shows what landed outside that folder. The
 * tests keep two outcomes apart: Refused for archives whose entries or sizes break a rule, Failed
 * for data that does not read back as a sound zip. After a refusal, or a failure halfway, the
 * unpack folder must be empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestEnvironment.h"
#include "tests/updates/ZipBuilder.h"
#include "updates/helper/DriverArchive.h"

using updatestest::MakeZip;
using updatestest::ZipEntry;

namespace {

namespace fs = std::filesystem;

using testsupport::ReadText;

// Everything below `folder`, relative, sorted.
std::vector<std::string> Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    // The directory iterator gives no particular order, so the names are sorted to compare equal
    // to the literal lists in the tests.
    std::sort(names.begin(), names.end());
    return names;
}

class DriverArchiveTest : public ::testing::Test {
  protected:
    // The archive lies beside the unpack folder, inside a parent that catches anything escaping it.
    fs::path Parent() const { return fs::path(temporary_.Path()); }
    // Three levels below the parent, so a climbing entry still lands where Listing(Parent()) sees
    // it: "../../escaped" from here would become drivers/escaped.
    fs::path Folder() const { return Parent() / "drivers" / "name" / "1.0"; }
    std::string Archive() const { return (Parent() / "driver.zip").string(); }

    void SetUp() override { fs::create_directories(Folder()); }

    DriverArchive::Result Unpack(const std::vector<ZipEntry>& entries,
                                 const DriverArchive::Limits& limits = {}) {
        MakeZip(Archive(), entries);
        return DriverArchive::Unpack(Archive(), Folder().string(), reason_, limits);
    }

    testsupport::TemporaryFolder temporary_;
    std::string reason_;
};

TEST(DriverArchiveNames, OnlyRelativePlainPathsStayInTheirFolder) {
    // Two dots are refused as a whole component, not as part of a name, so "..name" and "a..b/x"
    // pass. A trailing slash marks a folder entry and is allowed.
    for (const char* good : {"ZyrUSBDriver/", "ZyrUSBDriver/ZyrUSBDriver", "a/b/c.txt", "..name", "a..b/x"})
        EXPECT_TRUE(DriverArchive::IsSafeEntryName(good)) << good;
    for (const char* bad : {"", "/etc/passwd", "../evil", "a/../../evil", "a/..", "./a", "a/./b", "a//b",
                            "a\\b", "..\\evil", "//", "a/b/../../../c", "tab\tname"})
        EXPECT_FALSE(DriverArchive::IsSafeEntryName(bad)) << bad;
    // A component is a file name: at most 255 bytes, wherever it stands.
    const std::string longest(255, 'n');
    // The limit counts per component: this path has 512 bytes in all and still passes.
    EXPECT_TRUE(DriverArchive::IsSafeEntryName(longest + "/" + longest + "/"));
    // 256 bytes are tried as the sole component, the first, a trailing folder and the last, since
    // a check of just one position would miss the others.
    for (const std::string& bad :
         {longest + "n", longest + "n/x", "x/" + longest + "n/", "x/" + longest + "n"})
        EXPECT_FALSE(DriverArchive::IsSafeEntryName(bad)) << bad.size();
}

TEST_F(DriverArchiveTest, AnArchiveIsUnpackedWithItsFoldersAndExecutableBits) {
    // No entry is given for Resources, so unpacking has to make that folder from the path of
    // Info.plist.
    ASSERT_EQ(Unpack({{"ZyrUSBDriver/", "", 040755},
                      {"ZyrUSBDriver/ZyrUSBDriver", "#!host\n", 0100755},
                      {"ZyrUSBDriver/Resources/Info.plist", "<plist/>", 0100644}}),
              DriverArchive::Result::Unpacked)
        << reason_;
    EXPECT_EQ(Listing(Folder()),
              (std::vector<std::string>{"ZyrUSBDriver", "ZyrUSBDriver/Resources",
                                        "ZyrUSBDriver/Resources/Info.plist", "ZyrUSBDriver/ZyrUSBDriver"}));
    EXPECT_EQ(ReadText(Folder() / "ZyrUSBDriver/ZyrUSBDriver"), "#!host\n");
    struct stat st {};
    ASSERT_EQ(::stat((Folder() / "ZyrUSBDriver/ZyrUSBDriver").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u);
    ASSERT_EQ(::stat((Folder() / "ZyrUSBDriver/Resources/Info.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(DriverArchiveTest, HostileArchivesAreRefusedWholeAndLeaveNothing) {
    // Put first in nearly every case, so that a valid entry precedes the bad one and the empty
    // folder afterwards means something.
    const ZipEntry good{"ZyrUSBDriver/ZyrUSBDriver", "#!host\n", 0100755};
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        DriverArchive::Limits limits;
    };
    // The "too big" case holds 7 + 5000 bytes against this limit of 1000; the "too many" case
    // holds three entries against two.
    DriverArchive::Limits small;
    small.maxBytes = 1000;
    DriverArchive::Limits few;
    few.maxEntries = 2;
    const std::vector<Case> cases = {
        {"a ../ entry", {good, {"../../escaped", "x"}}, {}},
        {"a ../ inside a path", {good, {"ZyrUSBDriver/../../../escaped", "x"}}, {}},
        {"an absolute entry", {good, {"/tmp/escaped-absolute", "x"}}, {}},
        {"a backslash path", {good, {"..\\..\\escaped", "x"}}, {}},
        {"a link", {good, {"ZyrUSBDriver/link", "/etc/passwd", 0120777}}, {}},
        {"a link first", {{"ZyrUSBDriver", "/tmp", 0120777}, good}, {}},
        {"a device", {good, {"ZyrUSBDriver/dev", "", 0020644}}, {}},
        {"an encrypted entry", {good, {"ZyrUSBDriver/secret", "x", 0100644, true}}, {}},
        {"a first component longer than a file name", {good, {std::string(300, 'a') + "/x", "x"}}, {}},
        {"a last component longer than a file name",
         {good, {"ZyrUSBDriver/" + std::string(256, 'b'), "x"}},
         {}},
        {"too big to unpack", {good, {"ZyrUSBDriver/big", std::string(5000, 'z')}}, small},
        {"too many entries", {good, {"a", "1"}, {"b", "2"}}, few},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder itself goes too, so it is made again; every case then starts from the state
        // SetUp left.
        fs::remove_all(Folder());
        fs::create_directories(Folder());
        EXPECT_EQ(Unpack(c.entries, c.limits), DriverArchive::Result::Refused);
        EXPECT_FALSE(reason_.empty());
        EXPECT_TRUE(Listing(Folder()).empty()) << "nothing of a refused archive stays";
        EXPECT_EQ(Listing(Parent()),
                  (std::vector<std::string>{"driver.zip", "drivers", "drivers/name", "drivers/name/1.0"}))
            << "nothing is written outside the folder";
        // An absolute path would land outside the parent, where the listing above cannot show it.
        EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
    }
}

TEST_F(DriverArchiveTest, DamagedArchivesFailAndLeaveNothing) {
    std::ofstream(Archive(), std::ios::binary) << "PK\x03\x04 this is no archive";
    EXPECT_EQ(DriverArchive::Unpack(Archive(), Folder().string(), reason_), DriverArchive::Result::Failed);

    // A flipped byte in the compressed data of the second entry: its CRC no longer matches.
    auto bytes = MakeZip(Archive(),
                         {{"ZyrUSBDriver/a", std::string(64, 'a')}, {"ZyrUSBDriver/b", "bbbbbbbbbbbbbbbb"}});
    const std::string text(bytes.begin(), bytes.end());
    const auto second = text.find("ZyrUSBDriver/b");
    ASSERT_NE(second, std::string::npos);
    // The search finds the name in the entry's local header, which comes before the central
    // directory. The data follows the name, so 14 bytes of name plus 2 hits the third data byte.
    bytes[second + std::string("ZyrUSBDriver/b").size() + 2] ^= 0x55;
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(DriverArchive::Unpack(Archive(), Folder().string(), reason_), DriverArchive::Result::Failed);
    EXPECT_TRUE(Listing(Folder()).empty()) << "the entry unpacked before the damaged one is removed too";
}

}  // namespace
