/*
 * Checks the files a program keeps its settings in: folders, whole-file writes, property lists in
 * XML and binary form, the key-value store on top of them, and file locks. Helpers build lists by
 * hand, down to the bytes of the binary form, so that nesting and sharing can be set exactly. Most
 * tests write a file below the test's own root, open a store on it, and then look both at the
 * answers and at what lies in the folder. Damaged files must be moved aside, while files that
 * merely cannot be opened or moved must stay untouched. Some tests swap a system call or a
 * reporter for the whole process and put it back before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "platform/store/FileLock.h"
#include "platform/store/KeptAside.h"
#include "platform/store/Places.h"
#include "platform/store/PropertyList.h"
#include "platform/store/UserDefaults.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::store::UserDefaults;

namespace {

// Settings as the user left them, with the pass phrases they set by hand.
const std::string kUserSettings =
    platform::store::PropertyListXml({{"StringCipherPassPhrase", std::string("my own phrase")},
                                      {"SoftwareUpdateCheckOption", std::int64_t{0}}});

// The body has to be one complete element, since it becomes the root value of the list.
std::string InPlist(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

// Writes all the opening tags first and then all the closing ones, so Nested("<array>",
// "</array>", 2) gives <array><array></array></array>. `open` may hold more than a tag, as long as
// `close` ends what it opened.
std::string Nested(const std::string& open, const std::string& close, int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

// The width of a reference to one of `objects` objects.
int ReferenceWidth(std::size_t objects) { return objects < 256 ? 1 : objects < 65536 ? 2 : 4; }

// Writes the most significant byte first, as the binary form wants it: 510 in two bytes becomes 01
// FE. Bits above the given width are dropped silently, so the caller must choose a width that
// fits.
void PutNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>(value >> (8 * i));
}

// A binary list of the encoded objects, the first its root; references and offsets as narrow as they
// can be.
std::string Binary(const std::vector<std::string>& objects) {
    // The header takes eight bytes, so the first object lies at offset 8.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // The offset is the length before the object is added; swapping these two lines would
        // point each entry at the end of its object.
        offsets.push_back(out.size());
        out += object;
    }
    // The table of offsets starts where the objects end. Each offset is smaller than this
    // position, so a width that holds the position holds them all.
    const std::uint64_t table = out.size();
    const int offsetWidth = table < 256 ? 1 : table < 65536 ? 2 : 4;
    for (const auto offset : offsets)
        PutNumber(out, offset, offsetWidth);
    // The trailer is 32 bytes: six zeros, the two widths, then three numbers of eight bytes for
    // the object count, the root's index and the start of the table. Readers find it from the end
    // of the file, so nothing may follow it.
    out += std::string(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(ReferenceWidth(objects.size()));
    PutNumber(out, objects.size(), 8);
    PutNumber(out, 0, 8);  // the root
    PutNumber(out, table, 8);
    return out;
}

constexpr std::uint8_t kArray = 0xA0;
constexpr std::uint8_t kDictionary = 0xD0;  // its keys named first, then its values

// A binary array or dictionary naming `items` of `objects` objects.
std::string BinaryContainer(std::uint8_t type, const std::vector<std::uint64_t>& items, std::size_t objects) {
    // A dictionary's items are keys and values together, so its size is half their number.
    const std::size_t size = type == kDictionary ? items.size() / 2 : items.size();
    // The low four bits hold the size up to 14; 15 there means that the size follows as an
    // integer. A dictionary of 510 pairs starts with DF 11 01 FE.
    std::string container(1, static_cast<char>(type | std::min<std::size_t>(size, 0x0F)));
    if (size >= 0x0F) {
        container += '\x11';  // the size as an integer of two bytes
        PutNumber(container, size, 2);
    }
    // The width follows from the object count of the whole file. `objects` must therefore equal
    // the number of objects later handed to Binary, or the references are written in one width and
    // read in another.
    for (const auto item : items)
        PutNumber(container, item, ReferenceWidth(objects));
    return container;
}

// `levels` arrays, each naming the next one `fan` times, the last an integer: a few bytes a level, but
// a tree of fan^levels nodes once read.
std::string BinaryChain(int levels, int fan) {
    // The arrays plus the integer at the end. The count is needed up front because it sets the
    // width of each reference.
    const std::size_t count = static_cast<std::size_t>(levels) + 1;
    std::vector<std::string> objects;
    // Array i names object i + 1, so the file grows with the number of levels while the tree grows
    // by a factor of `fan` at each one. With 40 levels and a fan of 2, 41 objects stand for 2^40
    // leaves.
    for (int i = 0; i < levels; ++i)
        objects.push_back(BinaryContainer(kArray, std::vector<std::uint64_t>(fan, i + 1), count));
    objects.push_back("\x10\x01");  // the integer 1
    return Binary(objects);
}

// { "Chains": [chain 1, chain 2 …] }, each chain `length` arrays deep whose last names the chain before
// it: every object lies less than `length` + 3 deep on its first path, but the tree below the last
// chain is chains * length deep.
std::string BinaryChainsOfChains(int chains, int length) {
    // Three objects stand before the chains: the dictionary, its key and the array of heads.
    const std::size_t count = 3 + static_cast<std::size_t>(chains) * length;
    // The index of a chain's first array. With a length of 500, chain 0 starts at object 3 and
    // chain 1 at object 503.
    const auto head = [length](int chain) { return std::uint64_t{3} + std::uint64_t(chain) * length; };
    std::vector<std::uint64_t> heads;
    for (int chain = 0; chain < chains; ++chain)
        heads.push_back(head(chain));
    // The marker byte 0x56 says "text of six characters". It is kept apart from "Chains" because C
    // is a hex digit and would be taken into the escape.
    std::vector<std::string> objects = {BinaryContainer(kDictionary, {1, 2}, count),
                                        std::string("\x56") + "Chains",
                                        BinaryContainer(kArray, heads, count)};
    // The objects must be added in exactly the order that head() assumes: `length` arrays per
    // chain, chain after chain.
    for (int chain = 0; chain < chains; ++chain) {
        // Fills all but the last array of the chain; each names the object right after it.
        for (int level = 1; level < length; ++level)
            objects.push_back(BinaryContainer(kArray, {head(chain) + level}, count));
        // The last array ends the first chain empty and joins each later chain to the head of the
        // one before. The heads are listed from chain 0 up, so a reader that measures depth just
        // at the first visit has already met that head and misses the depth below it.
        objects.push_back(BinaryContainer(
            kArray, chain == 0 ? std::vector<std::uint64_t>{} : std::vector{head(chain - 1)}, count));
    }
    return Binary(objects);
}

// A dictionary of `count` dictionaries side by side, each holding a list of one text.
std::string XmlSideBySide(int count) {
    // Each entry adds two containers but the depth stays at three: the root, the inner dictionary
    // and its list.
    std::string body = "<dict>";
    for (int i = 0; i < count; ++i)
        body += "<key>" + std::to_string(i) +
                "</key><dict><key>List</key><array><string>a</string></array></dict>";
    return InPlist(body + "</dict>");
}

// The same in binary form: the root, its keys, its values, then the key "List", the list and its text,
// which every value names.
std::string BinarySideBySide(int count) {
    // The root, `count` keys, `count` values and three shared objects. For 510 entries that is
    // 1024 objects, so references take two bytes.
    const std::size_t objects = 1 + 2 * static_cast<std::size_t>(count) + 3;
    // The index of the key "List". Its array follows at list + 1 and the text at list + 2, so the
    // three must be added last and in this order.
    const std::uint64_t list = 1 + 2 * static_cast<std::uint64_t>(count);
    std::vector<std::uint64_t> items;
    // Numbers 1 to 2 * count: the first half are the keys and the second half the values, which is
    // the order a binary dictionary names them in.
    for (int i = 0; i < 2 * count; ++i)
        items.push_back(1 + static_cast<std::uint64_t>(i));
    std::vector<std::string> encoded = {BinaryContainer(kDictionary, items, objects)};
    for (int i = 0; i < count; ++i) {
        const std::string key = std::to_string(i);
        // The length shares a byte with the type, so this works for keys of up to 14 characters;
        // the numbers used here have three digits at most.
        encoded.push_back(static_cast<char>(0x50 | key.size()) + key);
    }
    for (int i = 0; i < count; ++i)
        encoded.push_back(BinaryContainer(kDictionary, {list, list + 1}, objects));
    encoded.push_back("\x54List");
    encoded.push_back(BinaryContainer(kArray, {list + 2}, objects));
    // The marker and the text are joined at run time because "\x51a" would be read as one escape,
    // a being a hex digit.
    encoded.push_back(std::string("\x51") + "a");
    return Binary(encoded);
}

// The names beside `path` that start as a kept-aside copy for `why`.
std::vector<fs::path> KeptAside(const std::string& path, const std::string& why) {
    std::vector<fs::path> found;
    // For a file defaults.plist found empty, the prefix is "defaults.plist.empty-"; what follows
    // it, such as the time, is not compared.
    const std::string prefix = fs::path(path).filename().string() + "." + why + "-";
    // Searching backwards from position 0 can match just at the start, so this is a test for the
    // prefix.
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

// A process id that no process has now.
pid_t DeadProcess() {
    // The child ends at once and is then waited for. Without the wait it would stay a zombie, and
    // its id would still count as taken.
    const pid_t child = ::fork();
    // _exit leaves without running exit handlers or flushing the buffers copied from the parent,
    // which could otherwise print test output twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Adds nothing to the base fixture, which supplies the Root() folder and the Clock() the tests
// rely on.
class StoreTest : public testsupport::CorvaneTest {};

TEST_F(StoreTest, PlacesLieBelowTheTestRoot) {
    EXPECT_EQ(platform::store::HomeFolder(), Root() + "/home");
    EXPECT_EQ(platform::store::LibraryFolder(), Root() + "/data");
    EXPECT_EQ(platform::store::ConfigurationFolder(), Root() + "/config");
}

TEST_F(StoreTest, CreateFolderIfMissingNeverCreatesParents) {
    // Two missing levels, "a" and "b". The call must fail on the outer one without making it, and
    // the same path succeeds once "a" is there.
    const std::string nested = Root() + "/data/a/b";
    EXPECT_FALSE(platform::store::CreateFolderIfMissing(nested));
    EXPECT_FALSE(fs::exists(Root() + "/data/a"));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(Root() + "/data/a"));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(nested));
    EXPECT_TRUE(platform::store::CreateFolderIfMissing(nested)) << "an existing folder is success";
}

TEST_F(StoreTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    const std::string path = Root() + "/data/settings.plist";
    ASSERT_TRUE(platform::store::WriteFileAtomically(path, "first"));
    ASSERT_TRUE(platform::store::WriteFileAtomically(path, "second, longer"));
    EXPECT_EQ(platform::store::ReadFile(path).value_or(""), "second, longer");
    // The temporary file would lie beside the target, so counting the folder's entries reveals one
    // left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Root() + "/data"))
        ++entries;
    EXPECT_EQ(entries, 1);
    // A missing folder is a failure that is reported; the write does not make the folder.
    EXPECT_FALSE(platform::store::WriteFileAtomically(Root() + "/missing-folder/x", "y"));
}

// write as a full disk answers it.
ssize_t NoRoomLeft(int, const void*, std::size_t) {
    // The caller learns the reason from errno, so it has to be set before the -1 is returned.
    errno = ENOSPC;
    return -1;
}

// What could not be made or written says why, as the system said it, so that a full disk can be told
// apart; the file as it was stays. A removal needs no room, and leaves a link in the file's place as it is.
TEST_F(StoreTest, WhatCouldNotBeWrittenSaysWhyAndARemovalNeedsNoRoom) {
    namespace store = platform::store;
    // A plain file stands where a folder is needed, which the system answers with ENOTDIR. That is
    // a failure, but not one of space, so NoRoom() has to stay false.
    const std::string inTheWay = Root() + "/data/in-the-way";
    std::ofstream(inTheWay) << "a file";
    const auto folder = store::CreateFolderPath(inTheWay + "/below");
    EXPECT_FALSE(folder);
    EXPECT_EQ(folder.error, ENOTDIR);
    EXPECT_FALSE(folder.NoRoom());
    EXPECT_EQ(store::WriteFileAtomically(Root() + "/missing-folder/x", "y").error, ENOENT);

    const std::string path = Root() + "/data/record.json";
    ASSERT_TRUE(store::WriteFileAtomically(path, "first"));
    // The replacement holds for the whole process, so it is taken back right after the one write
    // it is meant for, before the results are looked at.
    store::SetWriteCallForTesting(&NoRoomLeft);
    const auto full = store::WriteFileAtomically(path, "second");
    store::SetWriteCallForTesting(nullptr);
    EXPECT_FALSE(full);
    EXPECT_TRUE(full.NoRoom());
    // The new content goes to another file first, so a write that fails midway leaves the old
    // content readable.
    EXPECT_EQ(store::ReadFile(path).value_or(""), "first");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Root() + "/data"))
        ++entries;
    EXPECT_EQ(entries, 2) << "the file and what was in the way, no temporary file";

    const std::string link = Root() + "/data/link.json";
    fs::create_symlink(path, link);
    const auto kept = store::RemoveRegularFile(link);
    EXPECT_FALSE(kept);
    // No system call failed here: the removal was refused because the path is a link, so there is
    // no error number to report.
    EXPECT_EQ(kept.error, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(store::RemoveRegularFile(path));
    EXPECT_FALSE(fs::exists(path));
    // Removing what is already gone counts as success, so a caller may repeat a removal.
    EXPECT_TRUE(store::RemoveRegularFile(path)) << "nothing there";
}

TEST_F(StoreTest, UserDefaultsRoundTripEveryTypeThroughTheFile) {
    const std::string path = Root() + "/config/defaults.plist";
    const platform::WallTime date =
        std::chrono::system_clock::from_time_t(1456841100);  // the file keeps whole seconds
    {
        // The store goes out of scope before the file is read again, so the second one can know
        // the values just from the file.
        UserDefaults defaults(path);
        ASSERT_TRUE(defaults.Set("Text", std::string("Corvane Updater")));
        ASSERT_TRUE(defaults.Set("Flag", true));
        ASSERT_TRUE(defaults.Set("Negative", std::int64_t{-1}));
        ASSERT_TRUE(defaults.Set("Large", std::int64_t{2419200}));
        ASSERT_TRUE(defaults.Set("Real", 0.5));
        ASSERT_TRUE(defaults.Set("Date", date));
        ASSERT_TRUE(defaults.Set("List", std::vector<std::string>{"a", "b c"}));
    }
    UserDefaults reread(path);
    EXPECT_EQ(reread.String("Text"), "Corvane Updater");
    EXPECT_EQ(reread.Bool("Flag"), true);
    EXPECT_EQ(reread.Integer("Negative"), -1);
    EXPECT_EQ(reread.Integer("Large"), 2419200);
    EXPECT_EQ(reread.Double("Real"), 0.5);
    EXPECT_EQ(reread.Date("Date"), date);
    EXPECT_EQ(reread.StringArray("List"), (std::vector<std::string>{"a", "b c"}));
    // The getters do not convert between kinds: a value of another kind is answered like a missing
    // one, with an empty optional.
    EXPECT_FALSE(reread.String("Flag").has_value()) << "a flag is not a text";
    EXPECT_FALSE(reread.Integer("Absent").has_value());

    ASSERT_TRUE(reread.Remove("Text"));
    // A new store on the same path sees the removal, so changes reach the file with each call and
    // not when the store is destroyed.
    EXPECT_FALSE(UserDefaults(path).String("Text").has_value());
    ASSERT_TRUE(reread.RemoveAll());
    EXPECT_TRUE(UserDefaults(path).Keys().empty());
}

// The text of a property list with the space between its tags taken out.
std::string Tight(const std::string& xml) { return std::regex_replace(xml, std::regex(">\\s+<"), "><"); }

TEST_F(StoreTest, ValuesOfKindsTheStoreDoesNotOfferAreWrittenBackAsTheyWere) {
    const std::string path = Root() + "/config/defaults.plist";
    // What a newer version or another tool keeps beside the store's own values.
    const std::string window =
        "<key>Window</key><dict><key>Frame</key><string>0 0 640 480</string><key>Nested</key><dict>"
        "<key>Deeper</key><array><integer>1</integer><true/><dict><key>A</key><string>b</string></dict>"
        "</array></dict></dict>";
    // An array mixing a text and a number is no list of texts, so the store cannot offer it
    // through StringArray and has to carry it along as it is.
    const std::string mixed = "<key>Mixed</key><array><string>a</string><integer>2</integer></array>";
    const std::string recent =
        "<key>Recent</key><array><dict><key>Name</key><string>Kestrel</string></dict></array>";
    std::ofstream(path) << InPlist("<dict>\n\t" + mixed + "\n\t" + recent + "\n\t" +
                                   "<key>Text</key><string>kept</string>\n\t" + window + "\n</dict>");

    UserDefaults defaults(path);
    EXPECT_EQ(defaults.String("Text"), "kept");
    EXPECT_FALSE(defaults.Object("Window").has_value()) << "not offered";
    // Setting one key writes the whole file anew. That is the moment at which values the store
    // cannot offer would be lost if it wrote out just the kinds it knows.
    ASSERT_TRUE(defaults.Set("LogLevel", std::int64_t{3}));
    // The writer may indent differently from the input, so the space between tags is removed
    // before the fragments are searched for.
    std::string written = Tight(testsupport::ReadText(path));
    for (const auto& kept : {window, mixed, recent, std::string("<key>Text</key><string>kept</string>"),
                             std::string("<key>LogLevel</key><integer>3</integer>")})
        EXPECT_NE(written.find(kept), std::string::npos) << kept << " in " << written;

    // Read by the next start, and written again; replaced and removed as any other value.
    UserDefaults next(path);
    // The key held an array of dictionaries until now; the new list has to replace it, not stand
    // beside it.
    ASSERT_TRUE(next.Set("Recent", std::vector<std::string>{"Kestrel 52"}));
    ASSERT_TRUE(next.Remove("Mixed"));
    written = Tight(testsupport::ReadText(path));
    EXPECT_NE(written.find(window), std::string::npos) << written;
    EXPECT_EQ(written.find("<key>Mixed</key>"), std::string::npos) << written;
    EXPECT_NE(written.find("<key>Recent</key><array><string>Kestrel 52</string></array>"), std::string::npos)
        << written;
    ASSERT_TRUE(next.RemoveAll());
    EXPECT_EQ(testsupport::ReadText(path).find("Window"), std::string::npos) << "all removed";
}

TEST_F(StoreTest, AValueAlreadyStoredIsNotWrittenAgain) {
    const std::string folder = Root() + "/config";
    UserDefaults defaults(folder + "/defaults.plist");
    ASSERT_TRUE(defaults.Set("LogLevel", std::int64_t{3}));
    const std::string plist = folder + "/Config.plist";
    ASSERT_TRUE(platform::store::WriteFileAtomically(
        plist,
        platform::store::PropertyListXml({{"ClientType", std::string("0")}, {"Id", std::int64_t{7}}})));
    const std::string document = folder + "/Readme.rtf";
    ASSERT_TRUE(platform::store::WriteFileIfChanged(document, "{\\rtf1 A}"));

    // One row for each way of writing. `write` stores the value already there when given false and
    // a different one when given true.
    struct Writer {
        const char* what;
        std::string path;
        std::function<bool(bool changed)> write;
    };
    const Writer writers[] = {
        {"user defaults", folder + "/defaults.plist",
         [&](bool changed) { return defaults.Set("LogLevel", std::int64_t{changed ? 5 : 3}); }},
        {"property list", plist,
         [&](bool changed) {
             return platform::store::SetPropertyListValue(plist, "Id", std::int64_t{changed ? 8 : 7});
         }},
        {"file", document,
         [&](bool changed) {
             return platform::store::WriteFileIfChanged(document, changed ? "{\\rtf1 B}" : "{\\rtf1 A}").done;
         }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.what);
        // The stamp is taken before both writes. It must survive the first and change with the
        // second, which also shows that the stamp can tell a write at all.
        const auto before = testsupport::StampOf(writer.path);
        ASSERT_TRUE(writer.write(false));
        EXPECT_EQ(testsupport::StampOf(writer.path), before) << "the same value again";
        ASSERT_TRUE(writer.write(true));
        EXPECT_NE(testsupport::StampOf(writer.path), before) << "a new value";
    }
    EXPECT_EQ(UserDefaults(folder + "/defaults.plist").Integer("LogLevel"), 5);
    // Changing "Id" in the list must leave its neighbour "ClientType" as it was.
    EXPECT_EQ(platform::store::ReadPropertyListDictionary(plist)->at("ClientType"),
              platform::store::PlistValue(std::string("0")));
    EXPECT_EQ(platform::store::ReadFile(document), "{\\rtf1 B}");
}

TEST_F(StoreTest, ASettingsFileThatDoesNotReadIsKeptAsideAndTheStoreStartsEmpty) {
    const std::string path = Root() + "/config/defaults.plist";
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(46);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    // `why` is the word expected in the name of the file kept aside, and `make` puts the damage at
    // the path.
    struct Damage {
        const char* what;
        const char* why;
        std::function<void()> make;
    };
    const auto write = [&](const std::string& content) { std::ofstream(path, std::ios::binary) << content; };
    const Damage damages[] = {
        {"truncated", "not-a-property-list",
         [&] { write(kUserSettings.substr(0, kUserSettings.size() / 2)); }},
        {"empty", "empty", [&] { write(""); }},
        {"random bytes", "not-a-property-list", [&] { write(noise); }},
        {"an array at the root", "not-a-dictionary",
         [&] { write(InPlist("<array><string>a</string></array>")); }},
        {"200 MB", "too-large",
         [&] {
             write(kUserSettings);
             // Grows the file to 200 << 20, which is 209,715,200 bytes, after a list that is valid
             // on its own. The size has to be refused although the beginning would read.
             fs::resize_file(path, 200 << 20);
         }},
        {"200 000 nested arrays", "too-deeply-nested",
         [&] { write(InPlist(Nested("<array>", "</array>", 200000))); }},
        {"a binary list nested 200 000 deep", "too-deeply-nested", [&] { write(BinaryChain(200000, 1)); }},
        {"a binary list of 2^40 nodes in 500 bytes", "too-large", [&] { write(BinaryChain(40, 2)); }},
        {"31 chains of 500 arrays, each ending in the one before", "too-deeply-nested",
         [&] { write(BinaryChainsOfChains(31, 500)); }},
        {"a link to itself", "unreadable", [&] { fs::create_symlink(path, path); }},
        {"a folder", "not-a-file",
         [&] {
             // With a file inside it, the folder cannot be cleared away by simply removing it; it
             // has to be moved as a whole.
             fs::create_directory(path);
             std::ofstream(path + "/inside") << "x";
         }},
        {"a pipe", "not-a-file", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        // Each case starts from an empty folder, so a file kept aside by an earlier case cannot be
        // counted for this one.
        fs::remove_all(Root() + "/config");
        fs::create_directories(Root() + "/config");
        damage.make();
        // symlink_status looks at the link itself; following a link that names itself would end in
        // an error and not in a type.
        const auto before = fs::symlink_status(path).type();
        const bool regular = before == fs::file_type::regular;
        // Folders, pipes and links have no size to compare, and file_size would throw for them.
        const auto size = regular ? fs::file_size(path) : 0;
        // The bytes are compared just for files below 1 MiB. The 200,000 nested arrays take 15
        // bytes a level, about 3 MB, so for them the size alone is compared.
        const std::string bytes = regular && size < (1u << 20) ? testsupport::ReadText(path) : "";

        // The constructor reads the file, moves it aside and reports it, so the capture has to
        // surround exactly this call.
        testing::internal::CaptureStderr();
        UserDefaults defaults(path);
        const std::string told = testing::internal::GetCapturedStderr();

        EXPECT_TRUE(defaults.Keys().empty()) << "the defaults";
        const auto aside = KeptAside(path, damage.why);
        ASSERT_EQ(aside.size(), 1u) << "kept beside, under a name that says why";
        // The same type as before means that the thing itself was moved: a link stays a link and a
        // pipe stays a pipe.
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), before);
        if (regular) {
            EXPECT_EQ(fs::file_size(aside[0]), size);
            if (!bytes.empty()) {
                EXPECT_EQ(testsupport::ReadText(aside[0]), bytes) << "the old bytes";
            }
        }
        EXPECT_NE(told.find("\"" + path + "\""), std::string::npos) << told;
        EXPECT_NE(told.find(aside[0].string()), std::string::npos) << told;

        // The path is free after the move, so the store can write a new file there and a fresh
        // store reads it back.
        ASSERT_TRUE(defaults.Set("Key", std::string("value")));
        EXPECT_EQ(UserDefaults(path).String("Key"), "value");
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), before) << "the copy stays as it was";
    }
}

TEST_F(StoreTest, ADamagedSettingsFileThatCannotBeMovedIsNeverWrittenOver) {
    const std::string path = Root() + "/config/defaults.plist";
    std::ofstream(path) << "<plist><dict><key>half";
    // Every name it could be kept as is taken: the names carry the time, and the test's clock stands.
    const std::time_t now = std::chrono::system_clock::to_time_t(Clock().WallNow());
    // The name is built from local time to the second, in the same form the store uses. If that
    // form changes, this one must follow, or the names blocked here are not the ones tried.
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".not-a-property-list-" + stamp;
    std::ofstream(base) << "taken";
    // Together with the bare name this takes 100 names, the bare one and those ending in -2 to
    // -100.
    for (int n = 2; n <= 100; ++n)
        std::ofstream(base + "-" + std::to_string(n)) << "taken";

    testing::internal::CaptureStderr();
    UserDefaults defaults(path);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("cannot be kept aside"), std::string::npos) << told;
    EXPECT_TRUE(defaults.Keys().empty());
    // False says that the value did not reach the file. It is still held in memory, so callers
    // cannot take a false result to mean that the value was ignored.
    EXPECT_FALSE(defaults.Set("Key", std::string("value"))) << "nothing is written over it";
    EXPECT_EQ(defaults.String("Key"), "value") << "the run goes on in memory";
    EXPECT_EQ(testsupport::ReadText(path), "<plist><dict><key>half");
    EXPECT_EQ(testsupport::ReadText(base), "taken");
}

// Holds the process to the file descriptors it has open: every open fails (EMFILE) while it lives.
class NoFileDescriptorLeft {
  public:
    NoFileDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // open returns the lowest free number, so all numbers below it are in use. If 0 to 6 are
        // taken, it returns 7.
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit limit = saved_;
        // The limit is one above the highest number allowed. Set to the lowest free number, it
        // leaves none to hand out, while descriptors already open go on working. Just the soft
        // limit changes, so it can be raised again without privileges.
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoFileDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    // A copy would put the old limit back when it is destroyed, ending the shortage while the
    // original still lives.
    NoFileDescriptorLeft(const NoFileDescriptorLeft&) = delete;
    NoFileDescriptorLeft& operator=(const NoFileDescriptorLeft&) = delete;

  private:
    rlimit saved_{};
};

TEST_F(StoreTest, ASettingsFileThatCannotBeOpenedForAPassingReasonIsLeftAsItIs) {
    const std::string path = Root() + "/config/defaults.plist";
    std::ofstream(path) << kUserSettings;
    const auto stamp = testsupport::StampOf(path);

    // The sanitizers look at memory through a pipe when they first meet a virtual call's type: the
    // clock's, which naming a file kept aside would call, is met before no pipe can be had.
    platform::WallNow();
    testing::internal::CaptureStderr();
    // Declared outside the block and filled inside it, so that the results outlive the shortage.
    // The checks come later, when files can be opened again.
    std::optional<UserDefaults> defaults;
    std::optional<platform::store::PlistDamage> damage;
    int openError = 0;
    {
        NoFileDescriptorLeft exhausted;
        // Proves that the shortage is real; without this the test could pass on a file that was
        // never hard to open.
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) openError = errno;
        damage = platform::store::ReadPropertyListFile(path).damage;
        defaults.emplace(path);
    }
    const std::string told = testing::internal::GetCapturedStderr();
    ASSERT_EQ(openError, EMFILE) << "the process is out of file descriptors";

    // ReadPropertyListFile has to tell "could not open" from "opened and found broken". Just the
    // second may lead to the file being moved aside.
    EXPECT_EQ(damage, std::nullopt) << "nothing says the file is damaged";
    EXPECT_TRUE(defaults->Keys().empty()) << "the defaults, for this run";
    EXPECT_NE(told.find("\"" + path + "\" cannot be read now"), std::string::npos) << told;
    EXPECT_FALSE(defaults->Set("Key", std::string("value"))) << "nothing is written over it";
    EXPECT_EQ(defaults->String("Key"), "value") << "the run goes on in memory";
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Root() + "/config"))
        ++entries;
    // One entry means that neither a copy kept aside nor a temporary file was made, and the stamp
    // compared below shows that the original was not written either.
    EXPECT_EQ(entries, 1) << "nothing kept aside";
    EXPECT_EQ(testsupport::StampOf(path), stamp);
    EXPECT_EQ(testsupport::ReadText(path), kUserSettings);
    // A new store reads the file without trouble once descriptors are free again, so the user's
    // values were out of reach for that one run and no longer.
    EXPECT_EQ(UserDefaults(path).String("StringCipherPassPhrase"), "my own phrase")
        << "read at the next start";
}

TEST_F(StoreTest, ASettingsFileThatIsALinkIsWrittenThroughTheLink) {
    const std::string config = Root() + "/config";
    const std::string path = config + "/defaults.plist";
    const std::string dotfiles = Root() + "/home/dotfiles";
    const std::string target = dotfiles + "/corvane.plist";
    // `at` is where the link lies and `names` is the text stored in it, which may be relative.
    struct Link {
        std::string at;
        std::string names;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        // True unless a case says otherwise, so the first three rows leave it out.
        bool targetThere = true;
    };
    const Case cases[] = {
        {"a link", {{path, target}}},
        {"a link to a link", {{path, config + "/middle.plist"}, {config + "/middle.plist", target}}},
        {"a relative link", {{path, "../home/dotfiles/corvane.plist"}}},
        // Nothing there yet: the settings start empty and their first write makes the target.
        {"a link to nothing", {{path, target}}, false},
        {"a link to a link to nothing",
         {{path, config + "/middle.plist"}, {config + "/middle.plist", "../home/dotfiles/corvane.plist"}},
         false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        fs::remove_all(config);
        fs::remove_all(dotfiles);
        fs::create_directories(config);
        fs::create_directories(dotfiles);
        if (each.targetThere) std::ofstream(target) << kUserSettings;
        // A link can be made before the thing it names exists, which allows chains to be built
        // from the front. A relative text counts from the link's own folder, so ../home leads out
        // of config.
        for (const auto& link : each.links)
            fs::create_symlink(link.names, link.at);

        testing::internal::CaptureStderr();
        UserDefaults defaults(path);
        const std::string told = testing::internal::GetCapturedStderr();
        // A link is no damage, even when it leads nowhere: nothing may be reported, and the store
        // starts empty or with the target's values.
        EXPECT_EQ(told, "") << "nothing kept aside";
        EXPECT_EQ(defaults.String("StringCipherPassPhrase"),
                  each.targetThere ? std::optional<std::string>("my own phrase") : std::nullopt);
        ASSERT_TRUE(defaults.Set("Key", std::string("value")));

        // Replacing a file by renaming another over it would turn the link into a plain file. The
        // write must therefore follow the chain to its end first and do the replacing there.
        for (const auto& link : each.links)
            EXPECT_TRUE(fs::is_symlink(link.at) && fs::read_symlink(link.at) == link.names)
                << link.at << " stays the same link";
        int besideTheLink = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(config))
            ++besideTheLink;
        EXPECT_EQ(besideTheLink, static_cast<int>(each.links.size())) << "nothing but the links";
        // Opened by its real path, so the link plays no part in finding the value.
        const UserDefaults atTarget(target);
        EXPECT_EQ(atTarget.String("Key"), "value") << "written where the link leads";
        if (each.targetThere) {
            EXPECT_EQ(atTarget.String("StringCipherPassPhrase"), "my own phrase");
        }
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dotfiles))
            ++entries;
        EXPECT_EQ(entries, 1) << "no temporary file left beside the target";
    }
}

TEST_F(StoreTest, TheLogHearsOfAFileKeptAsideOnceItListens) {
    // Reports made while no reporter is set are held back and handed to the next one. Setting one
    // that ignores them and then none empties that store, so the count below starts at zero.
    platform::store::SetKeptAsideReporter([](const std::string&) {});  // what earlier tests left
    platform::store::SetKeptAsideReporter(nullptr);
    const std::string path = UserDefaults::Standard().Path();
    fs::create_directories(fs::path(path).parent_path());
    // The first 40 characters cannot be a complete list, so reopening finds damage.
    std::ofstream(path) << kUserSettings.substr(0, 40);
    testing::internal::CaptureStderr();
    UserDefaults::Standard().Reopen();  // the start, before the log exists
    testing::internal::GetCapturedStderr();

    std::vector<std::string> heard;
    // Setting the reporter delivers the line held back from the reopening above, during this very
    // call.
    platform::store::SetKeptAsideReporter([&](const std::string& line) { heard.push_back(line); });
    ASSERT_EQ(heard.size(), 1u) << "told as soon as the log listens";
    EXPECT_NE(heard[0].find("\"" + path + "\""), std::string::npos) << heard[0];

    // An empty file is damage of another kind and needs a report of its own, this time with the
    // reporter already in place.
    std::ofstream(path) << "";
    testing::internal::CaptureStderr();
    UserDefaults::Standard().Reopen();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(heard.size(), 2u) << "later ones at once";
    // The reporter refers to the local `heard`, so it has to be removed before that goes out of
    // scope.
    platform::store::SetKeptAsideReporter(nullptr);
}

TEST_F(StoreTest, PropertyListsAreReadOnlyWithinTheirBounds) {
    struct Case {
        const char* what;
        std::string content;
        bool read;
    };
    // Objects of a binary dictionary { "Key": ["value", "value"] }: the dictionary, its key, the array
    // naming one text twice, the text.
    const std::vector<std::string> shared = {"\xD1\x01\x02", "\x53Key", "\xA2\x03\x03", "\x55value"};
    // Sharing is allowed as long as the tree it unfolds to stays in bounds. With two chains of 255
    // the depth is 1 + 1 + 2 * 255 = 512 and is read; with 256 it is 514 and is not. The list
    // naming itself never ends, and its literal needs the explicit length 2 because the second
    // byte is zero.
    const Case cases[] = {
        {"a value nested 100 deep",
         InPlist("<dict><key>Deep</key>" + Nested("<array>", "</array>", 100) + "</dict>"), true},
        {"a binary dictionary naming a text twice", Binary(shared), true},
        {"200 000 nested arrays", InPlist(Nested("<array>", "</array>", 200000)), false},
        {"200 000 nested dictionaries", InPlist(Nested("<dict><key>k</key>", "</dict>", 200000)), false},
        {"a binary list nested 200 000 deep", BinaryChain(200000, 1), false},
        {"a binary list of 2^40 nodes", BinaryChain(40, 2), false},
        {"a binary list that names itself", Binary({std::string("\xA1\x00", 2)}), false},
        {"a binary tree 512 deep below an object met twice", BinaryChainsOfChains(2, 255), true},
        {"a binary tree 514 deep below an object met twice", BinaryChainsOfChains(2, 256), false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        EXPECT_EQ(platform::store::ParsePropertyListDictionary(each.content).has_value(), each.read);
    }
}

TEST_F(StoreTest, AnXmlListIsBoundedByHowDeepItNestsNotByHowManyListsItHolds) {
    const std::string path = Root() + "/config/defaults.plist";
    // Writes the content, reads it back through the file and turns the result into one word, so
    // each check below names the exact outcome: "read", or the word for the damage.
    const auto damageOf = [&](const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        const auto damage = platform::store::ReadPropertyListFile(path).damage;
        return damage ? platform::store::DamageWord(*damage) : "read";
    };
    // Puts the levels below a dictionary, because the root has to be one; the dictionary adds a
    // level of its own.
    const auto deep = [](const std::string& open, int levels) {
        return InPlist("<dict><key>Deep</key>" + Nested(open, "</array>", levels) + "</dict>");
    };
    // 510 entries hold 1020 inner containers but are three deep. A bound on the number of opening
    // tags would refuse them.
    EXPECT_EQ(damageOf(XmlSideBySide(510)), "read");
    EXPECT_EQ(damageOf(BinarySideBySide(510)), "read");
    EXPECT_EQ(damageOf(deep("<array>", 510)), "read") << "511 deep with the root";
    // One level more than the check above, so the two together fix the bound for nested XML arrays
    // exactly.
    EXPECT_EQ(damageOf(deep("<array>", 511)), "too-deeply-nested");

    // Where a closing tag closes nothing, it takes nothing off the nesting.
    const char* const hidden[] = {
        "<array><!-- </array> -->",
        "<array><string>a<![CDATA[</array>]]></string>",
        "<array><string><!-- </array> --></string>",
        "<array a=\"</array>\">",
        "<array><?note \"?></array>\"?>",
        "<array><!DOCTYPE plist [ <!ENTITY e \"]></array>\"> ]>",
        "<array><!DOCTYPE plist PUBLIC \"</array>\" \"x>\">",
    };
    // Each form opens one real array and hides a closing tag in a comment, a text, an attribute or
    // the like. A counter taking the hidden tag as real would end each level where it began and
    // see no depth at all.
    for (const char* open : hidden) {
        SCOPED_TRACE(open);
        // Five levels show that the form itself is accepted, so the refusal at 600 can come just
        // from the depth.
        EXPECT_EQ(damageOf(deep(open, 5)), "read") << "libplist reads it";
        EXPECT_EQ(damageOf(deep(open, 600)), "too-deeply-nested");
    }
}

TEST_F(StoreTest, AWriteRemovesTheLeftoversOfCutOffWritesOfTheSameFile) {
    const std::string folder = Root() + "/config";
    const std::string path = folder + "/defaults.plist";
    // A leftover is known by the process id in its name, followed by a number; with the writer
    // gone, nothing will finish it.
    const std::string dead = std::to_string(DeadProcess());
    const std::string leftovers[] = {path + ".tmp-" + dead + "-1", path + ".tmp-" + dead + "-2"};
    // Not leftovers: a writer that lives (this process, its parent), another file's, one still held.
    const std::string kept[] = {path + ".tmp-" + std::to_string(::getpid()) + "-3",
                                path + ".tmp-" + std::to_string(::getppid()) + "-4",
                                folder + "/other.plist.tmp-" + dead + "-5", path + ".tmp-" + dead + "-6"};
    for (const auto& name : leftovers)
        std::ofstream(name) << "cut off";
    for (const auto& name : kept)
        std::ofstream(name) << "in use";
    // This name carries the dead process's id as well, so the id alone would condemn it. The lock
    // taken on it is what shows that it is still in use.
    const int held = ::open(kept[3].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // One ordinary write does the cleaning, and its own temporary file must be gone too when it
    // returns.
    ASSERT_TRUE(platform::store::WriteFileAtomically(path, kUserSettings));
    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(name)) << name;
    ::close(held);
    EXPECT_EQ(testsupport::ReadText(path), kUserSettings);
}

TEST_F(StoreTest, UserDefaultsSurviveAGarbledFile) {
    // The plain case without looking at names or reports: half a list is moved out of the way, and
    // the store is usable and writes at once.
    const std::string path = Root() + "/config/defaults.plist";
    std::ofstream(path) << "<plist><dict><key>half";
    UserDefaults defaults(path);
    EXPECT_TRUE(defaults.Keys().empty());
    EXPECT_TRUE(defaults.Set("Key", std::string("value")));
    EXPECT_EQ(UserDefaults(path).String("Key"), "value");
}

TEST_F(StoreTest, AFileLockIsOneHoldersAtATimeAndAHolderThatNeverLetsGoIsWaitedForOnlyAWhile) {
    using platform::store::FileLock;
    const std::string path = Root() + "/data/lock";
    {
        // Taken without a time limit of its own; the object holds the lock until the end of the
        // block.
        const FileLock held(path);
        ASSERT_TRUE(held.IsHeld());
        // Another open of the file is another holder, as another process's would be.
        EXPECT_FALSE(FileLock(path, std::chrono::milliseconds(50)).IsHeld());
    }
    // The same call failed a moment ago, so what changed is that the first holder was destroyed.
    EXPECT_TRUE(FileLock(path, std::chrono::milliseconds(50)).IsHeld()) << "the lock went with its holder";
    // A folder cannot serve as the lock file, so the lock is simply not held; the caller has to
    // ask IsHeld(), as the constructor does not throw here.
    fs::create_directory(Root() + "/data/folder");
    EXPECT_FALSE(FileLock(Root() + "/data/folder").IsHeld());
}

// What a file system answers to flock: for each answer, whether the lock is held, and whether the file
// system is told as one that gives no locks. The answer is asked for once unless it is "busy".
int flockAnswer = 0;
// Counts the calls so that a retry can be noticed.
int flockCalls = 0;
// Stands in for flock. It is a plain function working on globals because the lock takes a function
// pointer, which cannot carry state of its own.
int AnswerFlock(int, int) {
    ++flockCalls;
    // Sets errno even on success, where it becomes 0; the return value, not errno, tells the two
    // apart.
    errno = flockAnswer;
    return flockAnswer == 0 ? 0 : -1;
}

TEST_F(StoreTest, AFileSystemThatGivesNoLocksIsToldApartFromAHeldLock) {
    using platform::store::FileLock;
    struct Case {
        const char* name;
        int answer;
        bool held;
        bool givesNoLocks;
    };
    // The first and last rows are the counterparts: a lock that is given, and a failure that says
    // nothing about the file system. Running out of memory must not be taken for a file system
    // without locks.
    const Case cases[] = {
        {"locked", 0, true, false},
        {"NFS without its lock service", ENOLCK, false, true},
        {"no lock operation", EOPNOTSUPP, false, true},
        {"no such call", ENOSYS, false, true},
        {"out of memory", ENOMEM, false, false},
    };
    const std::string path = Root() + "/data/lock";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer and the counter are set before the replacement goes in, since the constructor
        // of the lock already calls it.
        flockAnswer = c.answer;
        flockCalls = 0;
        FileLock::SetLockCallForTesting(&AnswerFlock);
        {
            // The block ends the lock while the replacement is still in place, so the count
            // checked afterwards also covers its release: one call in all.
            const FileLock lock(path);
            EXPECT_EQ(lock.IsHeld(), c.held);
            EXPECT_EQ(lock.GivesNoLocks(), c.givesNoLocks);
        }
        // Back to the real call, which the two locks at the end of the test need.
        FileLock::SetLockCallForTesting(nullptr);
        EXPECT_EQ(flockCalls, 1) << "asked again, as of a busy lock";
    }
    // A lock another holder has is no file system without locks.
    const FileLock held(path);
    ASSERT_TRUE(held.IsHeld());
    // A wait of zero asks without lingering. The lock is busy, which is the one refusal that a
    // later try may turn into success, so GivesNoLocks() has to stay false.
    const FileLock busy(path, std::chrono::milliseconds(0));
    EXPECT_FALSE(busy.IsHeld());
    EXPECT_FALSE(busy.GivesNoLocks());
}

}  // namespace
