// The driver host's socket as a local attacker meets it: who gets in, what the socket and its
// folder allow, and what a client can do to the host's descriptors, threads and answers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/AccountDatabase.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "tests/support/Descriptors.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

int OpenDescriptors() { return static_cast<int>(testsupport::Descriptors().size()); }

int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval timeout{30, 0};  // only a host that never answers waits this out
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

std::vector<std::uint8_t> LookUpRequest() {
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(wire::Op::GetMatchingServices)).Text("ZyrCorp_ZyrUSBDriver");
    return request.Data();
}

// Whether the host answers a look-up on the socket at `path` (rather than turning the client away).
bool Answered(const std::string& path) {
    const int fd = Connect(path);
    if (fd < 0) return false;
    std::vector<std::uint8_t> answer;
    const bool answered = wire::SendMessage(fd, LookUpRequest()) && wire::ReceiveMessage(fd, answer);
    ::close(fd);
    return answered && !wire::TurnedAwayReason(answer);
}

// Sends `bytes` with `fd` passed twice, riding on the first byte.
bool SendWithTwoDescriptors(int socket, std::vector<std::uint8_t> bytes, int fd) {
    iovec part{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int passed[2] = {fd, fd};
    std::memcpy(CMSG_DATA(entry), passed, sizeof passed);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Runs `body` in a child process; its exit code, or -1 when it died.
int InChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The same as another user (root only).
int AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
    return InChild([&] {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return 100;
        return body();
    });
}

int HighestDescriptor() {
    const auto open = testsupport::Descriptors();
    return open.empty() ? 0 : open.rbegin()->first;
}

class UserClientServerTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        backend_ = std::make_unique<InProcessUserClientTransport>(registry_);
    }
    void TearDown() override {
        server_.reset();
        backend_.reset();
        CorvaneTest::TearDown();
    }

    std::string Folder() const { return Root() + "/run"; }
    std::string SocketPath() const { return Folder() + "/ZyrUSBDriver.sock"; }
    bool Serve(AccessPolicy policy = {}, ServerLimits limits = {}, std::string path = {}) {
        server_ = std::make_unique<UserClientServer>(*backend_, path.empty() ? SocketPath() : path,
                                                     std::move(policy), limits);
        return server_->Start();
    }
    // A group the test may give files to: a stranger's when it runs as root.
    static gid_t TestGroup() { return ::geteuid() == 0 ? kNoGroup : ::getegid(); }

    Registry registry_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
};

TEST_F(UserClientServerTest, TheSocketAndItsFolderAreOpenToTheAllowedGroupAlone) {
    ASSERT_TRUE(Serve({{}, {TestGroup()}}));
    struct stat folder {};
    ASSERT_EQ(::lstat(Folder().c_str(), &folder), 0) << "the host makes the folder";
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(folder.st_gid, TestGroup());
    struct stat socket {};
    ASSERT_EQ(::lstat(SocketPath().c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(socket.st_gid, TestGroup());
    EXPECT_EQ(::getxattr(SocketPath().c_str(), "system.posix_acl_access", nullptr, 0), -1)
        << "no one but the owner and the group";
    EXPECT_TRUE(Answered(SocketPath()));

    server_->Stop();
    EXPECT_FALSE(std::filesystem::exists(Folder())) << "the folder it made goes with it";
}

TEST_F(UserClientServerTest, AnEmptyFolderMadeForTheHostBecomesTheGroups) {
    // As systemd's RuntimeDirectory= leaves it: the host's user's, open to all for reading.
    std::filesystem::create_directories(Folder());
    ::chmod(Folder().c_str(), 0755);
    ASSERT_TRUE(Serve({{}, {TestGroup()}}));
    struct stat folder {};
    ASSERT_EQ(::lstat(Folder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(folder.st_gid, TestGroup());
    server_->Stop();
    EXPECT_TRUE(std::filesystem::exists(Folder())) << "a folder the host did not make stays";
    EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(UserClientServerTest, NamedUsersAndFurtherGroupsGetInByAccessList) {
    ASSERT_TRUE(Serve({{4242}, {TestGroup(), 4343}}));
    for (const std::string& path : {Folder(), SocketPath()}) {
        std::vector<std::uint8_t> list(256);
        const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size());
        ASSERT_GT(size, 4) << path;
        list.resize(static_cast<std::size_t>(size));
        // Entries of 8 bytes after the version: tag, permissions, id.
        std::map<std::pair<int, std::uint32_t>, int> entries;
        for (std::size_t at = 4; at + 8 <= list.size(); at += 8) {
            const int tag = list[at] | (list[at + 1] << 8);
            const int perm = list[at + 2] | (list[at + 3] << 8);
            std::uint32_t id = 0;
            std::memcpy(&id, &list[at + 4], 4);
            entries[{tag, id}] = perm;
        }
        const int wanted = path == Folder() ? 1 : 6;  // pass through the folder; read and write the socket
        EXPECT_EQ((entries[{2, 4242u}]), wanted) << path;
        EXPECT_EQ((entries[{8, 4343u}]), wanted) << path;
        EXPECT_EQ((entries[{0x20, 0xFFFFFFFFu}]), 0) << path << ": others get nothing";
    }
}

struct InTheWayCase {
    const char* name;
    std::function<void(const std::string& root, const std::string& path)> place;
    bool starts;
};

void PrintTo(const InTheWayCase& value, std::ostream* out) { *out << value.name; }

class SocketInTheWayTest : public UserClientServerTest, public ::testing::WithParamInterface<InTheWayCase> {};

TEST_P(SocketInTheWayTest, OnlyAStaleSocketIsReplaced) {
    std::filesystem::create_directories(Folder());
    std::ofstream(Root() + "/precious") << "keep me";
    GetParam().place(Root(), SocketPath());
    EXPECT_EQ(Serve({{}, {TestGroup()}}), GetParam().starts);
    std::string text;
    std::getline(std::ifstream(Root() + "/precious"), text);
    EXPECT_EQ(text, "keep me");
    if (GetParam().starts) {
        EXPECT_TRUE(Answered(SocketPath()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SocketInTheWayTest,
    ::testing::Values(InTheWayCase{"Nothing", [](const std::string&, const std::string&) {}, true},
                      InTheWayCase{"StaleSocket",
                                   [](const std::string&, const std::string& path) {
                                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                       sockaddr_un address{};
                                       address.sun_family = AF_UNIX;
                                       std::strncpy(address.sun_path, path.c_str(),
                                                    sizeof address.sun_path - 1);
                                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                                       ::close(fd);
                                   },
                                   true},
                      InTheWayCase{"File",
                                   [](const std::string& root, const std::string& path) {
                                       std::filesystem::copy_file(root + "/precious", path);
                                   },
                                   false},
                      InTheWayCase{"LinkToAFile",
                                   [](const std::string& root, const std::string& path) {
                                       std::filesystem::create_symlink(root + "/precious", path);
                                   },
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserClientServerTest, ASecondHostDoesNotTakeTheSocketOfOneThatServes) {
    ASSERT_TRUE(Serve());
    UserClientServer second(*backend_, SocketPath(), {});
    EXPECT_FALSE(second.Start());
    EXPECT_TRUE(Answered(SocketPath()));
}

TEST_F(UserClientServerTest, AnExistingFolderOfOthersIsUsedAsItIs) {
    // /tmp-like: everyone may write, the sticky bit keeps their entries apart.
    const std::string shared = Root() + "/shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    std::ofstream(shared + "/someone-elses") << "x";
    ASSERT_TRUE(Serve({}, {}, shared + "/zyr.sock"));
    struct stat folder {};
    ASSERT_EQ(::lstat(shared.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 01777u);
    EXPECT_TRUE(Answered(shared + "/zyr.sock"));

    // A folder where anyone may swap entries is no place for the socket.
    const std::string open = Root() + "/open";
    std::filesystem::create_directories(open);
    ::chmod(open.c_str(), 0777);
    UserClientServer elsewhere(*backend_, open + "/zyr.sock", {});
    EXPECT_FALSE(elsewhere.Start());
}

// CI runs as root; the users below are strangers made up by switching to their ids in a child.
class PeerTest : public UserClientServerTest {
  protected:
    void SetUp() override {
        UserClientServerTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "switching to other users needs root";
        ::chmod(Root().c_str(), 0711);  // strangers may pass through to the socket's folder
    }
    // 0 answered, 1 connected but dropped without a word, 2 refused at the socket, 4 told by the host
    // that it is not allowed in (an empty message).
    int Try(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
        const std::string path = SocketPath();
        return AsUser(uid, gid, groups, [&] {
            const int fd = Connect(path);
            if (fd < 0) return errno == EACCES ? 2 : 3;
            std::vector<std::uint8_t> answer;
            // The host may have said no and hung up before the request went out.
            wire::SendMessage(fd, LookUpRequest());
            const bool answered = wire::ReceiveMessage(fd, answer);
            ::close(fd);
            return !answered ? 1 : answer.empty() ? 4 : 0;
        });
    }
};

TEST_F(PeerTest, AllowedUsersAndGroupMembersGetInAndStrangersDoNot) {
    ASSERT_TRUE(Serve({{65533}, {kNoGroup}}));
    EXPECT_EQ(Try(kNobody, kNoGroup), 0) << "a member of the allowed group";
    EXPECT_EQ(Try(65533, 65533), 0) << "a user named";
    EXPECT_EQ(Try(65532, 65532), 2) << "a stranger";
    EXPECT_EQ(server_->GetCounts().refused, 0u);
}

TEST_F(PeerTest, ThePeerCheckHoldsWhenTheSocketIsOpenToAll) {
    ASSERT_TRUE(Serve({{65533}, {kNoGroup}}));
    ::chmod(Folder().c_str(), 0777);
    ::chmod(SocketPath().c_str(), 0666);
    EXPECT_EQ(Try(65532, 65532), 4) << "let through by the file system, refused by the host";
    // The process holds the group, but the account is no member of it: the group database decides.
    EXPECT_EQ(Try(65532, 65532, {kNoGroup}), 4);
    EXPECT_EQ(server_->GetCounts().refused, 2u);
    EXPECT_EQ(Try(kNobody, kNoGroup), 0);
}

// An id from `from` on that is neither a user's nor a group's in the account database.
unsigned FreeId(unsigned from) {
    while (::getpwuid(from) || ::getgrgid(from))
        ++from;
    return from;
}

// An account other than root that is a member of a group beside its primary one, by the group database;
// none on a machine without one.
std::optional<std::pair<uid_t, gid_t>> SupplementaryMember() {
    std::optional<std::pair<uid_t, gid_t>> found;
    ::setgrent();
    while (const group* each = ::getgrent()) {
        for (char** member = each->gr_mem; *member && !found; ++member) {
            const passwd* account = ::getpwnam(*member);
            if (account && account->pw_uid != 0 && account->pw_gid != each->gr_gid)
                found = std::make_pair(account->pw_uid, each->gr_gid);
        }
    }
    ::endgrent();
    return found;
}

TEST_F(PeerTest, AGroupLetsInOnlyTheAccountsThatAreItsMembersWhateverGroupTheProcessHolds) {
    // A group no account is a member of, and a user id no account has: the ids a member gets to connect
    // as in a user namespace of its own.
    const gid_t emptyGroup = FreeId(4343);
    const uid_t noAccount = FreeId(165536);
    struct Case {
        const char* name;
        AccessPolicy policy;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        int expected;
    };
    std::vector<Case> cases = {
        {"a user id no account has, holding the group", {{}, {kNoGroup}}, noAccount, kNoGroup, {kNoGroup}, 4},
        {"an account holding a group it is no member of",
         {{}, {emptyGroup}},
         kNobody,
         emptyGroup,
         {emptyGroup},
         4},
        {"an account whose primary group is allowed, holding another",
         {{}, {kNoGroup}},
         kNobody,
         emptyGroup,
         {},
         0},
        {"a user named by an id no account has", {{noAccount}, {}}, noAccount, emptyGroup, {}, 0},
    };
    if (const auto member = SupplementaryMember())
        cases.push_back({"an account that is a member of the group besides its primary one",
                         {{}, {member->second}},
                         member->first,
                         emptyGroup,
                         {},
                         0});
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ASSERT_TRUE(Serve(each.policy));
        // The host's own check decides, whatever the file system would say.
        ::chmod(Folder().c_str(), 0777);
        ::chmod(SocketPath().c_str(), 0666);
        EXPECT_EQ(Try(each.uid, each.gid, each.groups), each.expected);
        EXPECT_EQ(server_->GetCounts().refused, each.expected == 4 ? 1u : 0u);
        server_.reset();
        std::filesystem::remove_all(Folder());
    }
}

TEST_F(PeerTest, EachUserRefusedIsNamedOnceAMinuteWhoeverIsTakenInAndAFewOfManyUsers) {
    ASSERT_TRUE(Serve({{}, {kNoGroup}}));
    ::chmod(Folder().c_str(), 0777);
    ::chmod(SocketPath().c_str(), 0666);
    const auto refusedLines = [] {
        std::vector<std::string> lines;
        for (auto& line : KernelLog::Shared().Lines())
            if (line.find("AcceptLoop(): refused ") != std::string::npos) lines.push_back(std::move(line));
        return lines;
    };
    const std::string named = "ZyrUSBDriver :: AcceptLoop(): refused a client of user ";
    const std::string others =
        "ZyrUSBDriver :: AcceptLoop(): refused clients of more than 16 users within a minute: the others go "
        "unnamed, and each user is named once a minute at most";
    KernelLog::Shared().Clear();
    // A member takes itself in between the tries, as it may between those of its subordinate user ids.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Try(65532, 65532), 4);
        EXPECT_EQ(Try(kNobody, kNoGroup), 0);
    }
    EXPECT_EQ(refusedLines(), std::vector<std::string>{named + "65532"})
        << "named once, however often it tries and whoever is taken in";

    // One member connecting as many user ids: a few are named, the others summed up in one line.
    const uid_t first = FreeId(165536);
    for (uid_t uid = first; uid < first + 40; ++uid) {
        EXPECT_EQ(Try(uid, kNoGroup, {kNoGroup}), 4);
        EXPECT_EQ(Try(kNobody, kNoGroup), 0);
    }
    auto lines = refusedLines();
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[1], named + std::to_string(first));
    EXPECT_EQ(lines[15], named + std::to_string(first + 14));
    EXPECT_EQ(lines[16], others);

    // A minute after it was named, a user is named again, once; the others as well.
    KernelLog::Shared().Clear();
    Clock().Advance(59s);
    EXPECT_EQ(Try(65532, 65532), 4);
    EXPECT_EQ(Try(first + 20, kNoGroup, {kNoGroup}), 4);
    EXPECT_TRUE(refusedLines().empty());
    Clock().Advance(1s);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Try(65532, 65532), 4);
        EXPECT_EQ(Try(kNobody, kNoGroup), 0);
    }
    for (uid_t uid = first + 20; uid < first + 40; ++uid)
        EXPECT_EQ(Try(uid, kNoGroup, {kNoGroup}), 4);
    lines = refusedLines();
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], named + "65532");
    EXPECT_EQ(lines[1], named + std::to_string(first + 20));
    EXPECT_EQ(lines[16], others);
    EXPECT_EQ(server_->GetCounts().refused, 70u);
}

TEST_F(UserClientServerTest, TwoDescriptorsInAMessageLeaveNoneBehind) {
    ASSERT_TRUE(Serve());
    const auto before = testsupport::Descriptors();
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < 100; ++i) {
        const int fd = Connect(SocketPath());
        ASSERT_GE(fd, 0);
        // The look-up with two descriptors riding on its first bytes.
        const auto body = LookUpRequest();
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(body.size()), 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        ASSERT_TRUE(SendWithTwoDescriptors(fd, bytes, spare));
        std::vector<std::uint8_t> answer;
        wire::ReceiveMessage(fd, answer);
        ::close(fd);
    }
    ::close(spare);
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->Clients() == 0; }, 30s));
    const auto left = [&] { return testsupport::OpenedSince(before); };
    EXPECT_TRUE(testsupport::Eventually([&] { return left().empty(); })) << testing::PrintToString(left());
}

TEST(SocketWireTest, AMessageKeepsOnePassedDescriptorAndClosesTheRest) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int before = OpenDescriptors();
    for (bool wanted : {true, false}) {
        ASSERT_TRUE(SendWithTwoDescriptors(pair[0], {1, 0, 0, 0, 0x2A}, spare));
        std::vector<std::uint8_t> body;
        int received = -1;
        ASSERT_TRUE(wire::ReceiveMessage(pair[1], body, wanted ? &received : nullptr));
        EXPECT_EQ(body, std::vector<std::uint8_t>{0x2A});
        EXPECT_EQ(OpenDescriptors(), before + (wanted ? 1 : 0));
        if (received >= 0) ::close(received);
    }
    ::close(spare);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(UserClientServerTest, AFullDescriptorTableNeitherSpinsNorStopsTheHost) {
    ServerLimits limits;
    limits.backOff = 50ms;
    ASSERT_TRUE(Serve({}, limits));
    // The host's threads are under way before the table is full: the sanitizer's check as a thread
    // starts opens a pipe.
    ASSERT_TRUE(testsupport::Eventually([&] { return Answered(SocketPath()); }, 30s));
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The table is made full, then the clients knock: the host has no descriptor to take them in.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // Taken again as the waits look: a descriptor another thread had open a moment (the sanitizer's
    // look as a thread starts) would let the host take a client in after all.
    const auto fill = [&] {
        for (int fd; (fd = ::dup(clients[0])) >= 0;)
            fillers.push_back(fd);
    };
    fill();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
    for (int fd : clients)
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const bool failed = testsupport::Eventually(
        [&] {
            fill();
            return server_->GetCounts().acceptFailures > 0;
        },
        30s);
    if (!failed) {
        for (int fd : fillers)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_TRUE(failed) << "the host found a descriptor after all";
    // Three more tries, each after a pause: a loop that spun would make them at once.
    const auto since = std::chrono::steady_clock::now();
    const std::size_t failures = server_->GetCounts().acceptFailures;
    const bool tried = testsupport::Eventually(
        [&] {
            fill();
            return server_->GetCounts().acceptFailures >= failures + 3;
        },
        30s);
    const auto waited = std::chrono::steady_clock::now() - since;
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(tried) << "the host keeps trying";
    EXPECT_GE(waited, 2 * limits.backOff) << "at most one try per pause, not a spinning loop";

    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(testsupport::Eventually([&] { return Answered(SocketPath()); }, 30s));
}

TEST_F(UserClientServerTest, NoThreadForAClientTurnsItAwayAndTheHostServesOn) {
    // Threads are counted per user, and root's are not counted at all: the host runs as a stranger,
    // in a child of its own with a socket in a folder of its own.
    const std::string folder = Root() + "/limited";
    std::filesystem::create_directories(folder);
    const bool root = ::geteuid() == 0;
    if (root) {
        ::chmod(Root().c_str(), 0711);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNoGroup), 0);
    }
    const std::string path = folder + "/run/ZyrUSBDriver.sock";
    auto run = [&] {
        Registry registry;
        InProcessUserClientTransport backend(registry);
        ServerLimits limits;
        limits.backOff = 1ms;
        UserClientServer server(backend, path, {}, limits);
        if (!server.Start()) return 10;
        rlimit saved{};
        ::getrlimit(RLIMIT_NPROC, &saved);
        rlimit none = saved;
        none.rlim_cur = 1;
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
        const bool refused = !Answered(path);
        ::setrlimit(RLIMIT_NPROC, &saved);
        if (!refused) return 12;
        if (server.GetCounts().threadFailures == 0) return 13;
        if (!Answered(path)) return 14;
        return 0;
    };
    EXPECT_EQ(root ? AsUser(kNobody, kNoGroup, {}, run) : InChild(run), 0);
}

// A host that answers the first call only after the client gave up on it.
TEST_F(UserClientServerTest, ALateAnswerIsNeverTakenForTheNextCall) {
    const std::string path = Root() + "/slow.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto answerWith = [](std::uint32_t result) {
        wire::Writer answer;
        answer.U32(result).U32(0).Bytes(nullptr, 0).U64(0);
        return answer.Data();
    };
    std::thread host([&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::uint8_t> request;
        wire::ReceiveMessage(client, request);  // the open
        wire::Writer opened;
        opened.U32(kIOReturnSuccess);
        wire::SendMessage(client, opened.Data());
        wire::ReceiveMessage(client, request);  // the first call, left unanswered ...
        // ... until the client has closed the connection, or sent its next call.
        const bool next = wire::ReceiveMessage(client, request);
        wire::SendMessage(client, answerWith(0x1111));
        if (next) wire::SendMessage(client, answerWith(0x2222));
        ::close(client);
    });

    // The open waits as long as the call: long enough for a host thread that a busy machine runs late.
    SocketUserClientTransport transport(path, 3s);
    std::unique_ptr<UserConnection> connection;
    const IOReturn opened = transport.Open({1, "ZyrCorp_ZyrUSBDriver"}, 0, &connection);
    EXPECT_EQ(opened, kIOReturnSuccess);
    if (opened == kIOReturnSuccess) {
        EXPECT_EQ(connection->CallScalarMethod(0), kIOReturnNotAttached) << "the first call timed out";
        EXPECT_EQ(connection->CallScalarMethod(0), kIOReturnNotAttached)
            << "not 0x1111, the first call's answer";
    }
    connection.reset();
    ::shutdown(listener, SHUT_RDWR);  // a host still waiting for the connection returns
    host.join();
    ::close(listener);
}

// A host that takes its connections one by one and reads their requests, but answers a look-up only
// once the test lets it: one that runs but hangs, until it does not.
class HostThatHoldsItsAnswers {
  public:
    explicit HostThatHoldsItsAnswers(const std::string& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                std::vector<std::uint8_t> request;
                wire::ReceiveMessage(client, request);
                std::unique_lock lock(mutex_);
                const int number = ++requests_;
                changed_.wait(lock, [&] { return number <= answered_; });
                wire::Writer answer;
                answer.U32(kIOReturnSuccess).U32(0);
                wire::SendMessage(client, answer.Data());
                ::close(client);
            }
        });
    }
    ~HostThatHoldsItsAnswers() {
        AnswerUpTo(1 << 20);
        ::shutdown(listener_, SHUT_RDWR);  // the accept returns
        thread_.join();
        ::close(listener_);
    }
    int Requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    // Answers the requests up to the `count`th, and takes the next connection after it.
    void AnswerUpTo(int count) {
        std::lock_guard guard(mutex_);
        answered_ = count;
        changed_.notify_all();
    }

  private:
    int listener_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int requests_ = 0;
    int answered_ = 0;
};

TEST_F(UserClientServerTest, AHostThatDoesNotAnswerIsToldAsSuchByAShortCheckWhileARequestKeepsItsWait) {
    const std::string path = Root() + "/hung.sock";
    HostThatHoldsItsAnswers host(path);
    SocketUserClientTransport transport(path, 30s, 50ms);
    std::vector<ServiceObject> services;
    EXPECT_EQ(transport.CheckMatchingServices("ZyrCorp_ZyrUSBDriver", &services), kIOReturnNotAttached);
    EXPECT_EQ(transport.LastReachability(), HostReachability::NotAnswering)
        << "it runs: it took the connection";
    EXPECT_TRUE(testsupport::Eventually([&] { return host.Requests() == 1; }));

    // An operation's look-up waits as long as a slow device may need: a check that began after the host
    // had its request gives up while it still waits, and it has its answer once the host gives it.
    host.AnswerUpTo(1);
    std::atomic<bool> answered{false};
    std::thread operation([&] {
        std::vector<ServiceObject> found;
        answered = transport.GetMatchingServices("ZyrCorp_ZyrUSBDriver", &found) == kIOReturnSuccess;
    });
    EXPECT_TRUE(testsupport::Eventually([&] { return host.Requests() == 2; }));
    SocketUserClientTransport checking(path, 30s, 50ms);
    EXPECT_EQ(checking.CheckMatchingServices("ZyrCorp_ZyrUSBDriver", &services), kIOReturnNotAttached);
    EXPECT_EQ(checking.LastReachability(), HostReachability::NotAnswering)
        << "its connection waits to be taken";
    EXPECT_FALSE(answered);
    host.AnswerUpTo(2);
    operation.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(transport.LastReachability(), HostReachability::Reachable);
}

TEST_F(PeerTest, TheApplicationsSideTellsAHostThatIsNotThereFromOneThatKeepsItOut) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        uid_t uid;
        HostReachability expected;
    };
    const std::string folder = Folder();
    const std::string path = SocketPath();
    const std::vector<Case> cases = {
        {"no host has run", [] {}, kNobody, HostReachability::NotRunning},
        {"a stale socket",
         [&] {
             std::filesystem::create_directories(folder);
             ::chmod(folder.c_str(), 0755);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             ::close(fd);
             ::chmod(path.c_str(), 0666);
         },
         kNobody, HostReachability::NotRunning},
        {"a member of the allowed group",
         [&] {
             ASSERT_TRUE(Serve({{}, {kNoGroup}}));
         },
         kNobody, HostReachability::Reachable},
        {"a stranger the folder keeps out",
         [&] {
             ASSERT_TRUE(Serve({{}, {kNoGroup}}));
         },
         65532, HostReachability::Refused},
        {"a stranger the host keeps out",
         [&] {
             ASSERT_TRUE(Serve({{}, {kNoGroup}}));
             ::chmod(folder.c_str(), 0777);
             ::chmod(path.c_str(), 0666);
         },
         65532, HostReachability::Refused},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        each.arrange();
        const int found = AsUser(each.uid, each.uid == kNobody ? kNoGroup : each.uid, {}, [&] {
            SocketUserClientTransport transport(path, 5s);
            std::vector<ServiceObject> services;
            const IOReturn result = transport.GetMatchingServices("ZyrCorp_ZyrUSBDriver", &services);
            if ((result == kIOReturnSuccess) != (transport.LastReachability() == HostReachability::Reachable))
                return 10;
            return static_cast<int>(transport.LastReachability());
        });
        EXPECT_EQ(found, static_cast<int>(each.expected));
        server_.reset();
        std::filesystem::remove_all(folder);
    }
}

// A connection of another user (root only): the host knows a peer by who connected, so the socket is
// made in a child that takes the user's ids, and handed back here.
int ConnectAs(uid_t uid, const std::string& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
        const int fd = Connect(path);
        ::_exit(fd >= 0 && wire::SendMessage(pair[1], {1}, fd) ? 0 : 2);
    }
    ::close(pair[1]);
    std::vector<std::uint8_t> body;
    int fd = -1;
    if (child < 0 || !wire::ReceiveMessage(pair[0], body, &fd)) fd = -1;
    ::close(pair[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return fd;
}

// How the application's side of user `uid` finds the host at `path` on a look-up.
HostReachability ReachabilityAs(uid_t uid, const std::string& path) {
    return static_cast<HostReachability>(AsUser(uid, uid, {}, [&] {
        SocketUserClientTransport transport(path, 30s);
        std::vector<ServiceObject> services;
        transport.GetMatchingServices("ZyrCorp_ZyrUSBDriver", &services);
        return static_cast<int>(transport.LastReachability());
    }));
}

// A backend with nothing in it: no service, path or property, and nothing to open.
class NoServices : public UserClientTransport {
  public:
    IOReturn GetMatchingServices(std::string_view, std::vector<ServiceObject>* services) override {
        services->clear();
        return kIOReturnSuccess;
    }
    std::optional<std::string> GetPath(const ServiceObject&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<PropertyValue> GetProperty(const ServiceObject&, std::string_view) override {
        return std::nullopt;
    }
    IOReturn Open(const ServiceObject&, std::uint32_t, std::unique_ptr<UserConnection>*,
                  const PropertyTable&) override {
        return kIOReturnNotFound;
    }
};

// Calls that wait until the test lets them all go, counted while they wait.
class HeldCalls {
  public:
    void Hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.wait(lock, [&] { return released_; });
        --held_;
    }
    int Held() const {
        std::lock_guard guard(mutex_);
        return held_;
    }
    void Release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// A backend whose look-ups of "Held" last until the test lets them go: clients at work for as long as
// a test needs them to be.
class HeldLookUps final : public NoServices {
  public:
    static constexpr const char* kHeld = "Held";
    IOReturn GetMatchingServices(std::string_view className, std::vector<ServiceObject>* services) override {
        services->clear();
        if (className != kHeld) return kIOReturnSuccess;
        calls_.Hold();
        return kIOReturnSuccess;
    }
    int Held() const { return calls_.Held(); }
    void Release() { calls_.Release(); }

  private:
    HeldCalls calls_;
};

// Whether the host's answer has begun to arrive on `fd`.
bool Readable(int fd) {
    pollfd arrived{fd, POLLIN, 0};
    return ::poll(&arrived, 1, 0) == 1;
}

// What the host says to a client's look-up: "answered", why it turned the client away, "refused" (not
// allowed in), or "closed".
std::string Outcome(int fd) {
    wire::SendMessage(fd, LookUpRequest());
    std::vector<std::uint8_t> answer;
    const bool received = wire::ReceiveMessage(fd, answer);
    ::close(fd);
    if (!received) return "closed";
    if (answer.empty()) return "refused";
    if (const auto why = wire::TurnedAwayReason(answer))
        return *why == wire::TurnedAway::Busy ? "busy" : "too many sessions";
    return "answered";
}

// Several users' clients at the host's limits: who gets a place, who gives one up, and what a client
// turned away is told.
class FairPlacesTest : public PeerTest {
  protected:
    static constexpr uid_t kAnna = 65531;
    static constexpr uid_t kBert = 65532;
    static constexpr uid_t kCleo = 65533;

    void TearDown() override {
        held_.Release();
        server_.reset();
        PeerTest::TearDown();
    }
    void Serve(ServerLimits limits, std::vector<uid_t> users = {kAnna, kBert, kCleo}) {
        server_ = std::make_unique<UserClientServer>(held_, SocketPath(), AccessPolicy{std::move(users), {}},
                                                     limits);
        ASSERT_TRUE(server_->Start());
        // The host's own check decides, whatever the file system would say.
        ::chmod(Folder().c_str(), 0711);
        ::chmod(SocketPath().c_str(), 0666);
    }
    // `places` in all, `perUser` of them for one user, and no wait for a client at work that ends before
    // the test does.
    void ServePlaces(std::size_t places, std::size_t perUser) {
        ServerLimits limits;
        limits.maxClients = places;
        limits.maxClientsPerUser = perUser;
        limits.answerTimeout = std::chrono::minutes(5);
        Serve(limits);
    }
    // A client of `uid` the host has taken in (or turned away) by the time this returns.
    int Newcomer(uid_t uid) {
        const auto counted = [&] {
            const auto counts = server_->GetCounts();
            return counts.served + counts.turnedAway;
        };
        const std::size_t before = counted();
        const int fd = ConnectAs(uid, SocketPath());
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(testsupport::Eventually([&] { return counted() == before + 1; }))
            << "the host takes the client of user " << uid << " in or turns it away at once";
        return fd;
    }
    // A client of `uid` at work on a look-up that lasts.
    int AtWork(uid_t uid) {
        const int fd = Newcomer(uid);
        const int before = held_.Held();
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(wire::Op::GetMatchingServices)).Text(HeldLookUps::kHeld);
        EXPECT_TRUE(wire::SendMessage(fd, request.Data()));
        EXPECT_TRUE(testsupport::Eventually([&] { return held_.Held() == before + 1; }));
        clients_.push_back(fd);
        return fd;
    }
    HostReachability ReachabilityFor(uid_t uid) { return ReachabilityAs(uid, SocketPath()); }
    // The host's lines that turn a client away, since the log was last cleared.
    static std::vector<std::string> TurnedAwayLines() {
        std::vector<std::string> lines;
        for (auto& line : KernelLog::Shared().Lines())
            if (line.find("AcceptLoop(): turned a client of user ") != std::string::npos)
                lines.push_back(std::move(line));
        return lines;
    }
    ~FairPlacesTest() override {
        for (int fd : clients_)
            ::close(fd);
    }

    HeldLookUps held_;
    std::vector<int> clients_;
};

TEST_F(FairPlacesTest, NoUsersClientsPushOutAnotherUsersNewcomer) {
    ServerLimits limits;
    limits.maxClients = 4;
    limits.maxClientsPerUser = 3;
    Serve(limits);
    AtWork(kAnna);
    AtWork(kAnna);
    AtWork(kBert);
    const int newcomer = Newcomer(kCleo);  // connected, its first request not sent yet
    EXPECT_EQ(Outcome(Newcomer(kAnna)), "busy") << "Anna already holds more places than Cleo";
    EXPECT_EQ(Outcome(Newcomer(kBert)), "busy") << "Bert would hold as many as Cleo";
    EXPECT_EQ(ReachabilityFor(kBert), HostReachability::Busy) << "the application's side is told why";
    EXPECT_EQ(Outcome(newcomer), "answered") << "Cleo's newcomer kept its place";

    // A user with more places gives a silent one up to a user with fewer.
    const int silent = Newcomer(kAnna);
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->Waiting() == 0; }));
    EXPECT_EQ(Outcome(Newcomer(kCleo)), "answered");
    EXPECT_EQ(Outcome(silent), "closed");
}

TEST_F(FairPlacesTest, AUserAtItsShareIsTurnedAwayAtOnceAndDelaysNobody) {
    ServePlaces(8, 2);
    AtWork(kAnna);
    AtWork(kAnna);
    // Anna's further connections are answered at once, and Bert's behind them are served.
    EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
    EXPECT_EQ(ReachabilityFor(kAnna), HostReachability::TooManySessions);
    EXPECT_EQ(Outcome(Newcomer(kBert)), "answered");
    EXPECT_EQ(ReachabilityFor(kBert), HostReachability::Reachable);
    EXPECT_EQ(server_->GetCounts().turnedAway, 2u);
}

TEST_F(FairPlacesTest, EachUserTurnedAwayIsNamedOnceAMinuteWhoeverIsTakenInWithThoseWhoHoldThePlaces) {
    ServePlaces(4, 2);
    AtWork(kAnna);
    AtWork(kAnna);
    AtWork(kBert);
    KernelLog::Shared().Clear();
    const std::string start = "ZyrUSBDriver :: AcceptLoop(): turned a client of user ";
    const std::string full =
        " away: the user's other clients hold every place one user may have, 0 of them "
        "with a block left unread; held by ";
    const std::string busy =
        " away: every place is held by a client at work, with a driver open, with a block "
        "left unread or of a user with no more places than its own; held by ";

    EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
    EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
    EXPECT_EQ(TurnedAwayLines(), (std::vector<std::string>{start + "65531" + full +
                                                           "user 65531 (2 places), user 65532 (1 place)"}))
        << "named once, however often it tries";

    // A client taken in changes nothing: within the minute the users not named yet are named once.
    AtWork(kCleo);
    KernelLog::Shared().Clear();
    EXPECT_EQ(Outcome(Newcomer(kBert)), "busy");
    EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
    EXPECT_EQ(Outcome(Newcomer(kCleo)), "busy");
    EXPECT_EQ(Outcome(Newcomer(kBert)), "busy");
    EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
    const std::string holders = "user 65531 (2 places), user 65532 (1 place), user 65533 (1 place)";
    EXPECT_EQ(TurnedAwayLines(),
              (std::vector<std::string>{start + "65532" + busy + holders, start + "65533" + busy + holders}));

    // A minute after it was named, a user is named again, once.
    KernelLog::Shared().Clear();
    Clock().Advance(1min);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Outcome(Newcomer(kAnna)), "too many sessions");
        EXPECT_EQ(Outcome(Newcomer(kBert)), "busy");
    }
    EXPECT_EQ(TurnedAwayLines(),
              (std::vector<std::string>{start + "65531" + full + holders, start + "65532" + busy + holders}));
    EXPECT_EQ(server_->GetCounts().turnedAway, 11u);
}

TEST_F(FairPlacesTest, TheLineThatTurnsAClientAwayNamesAFewOfManyHoldersAndSumsUpTheRest) {
    // As many holders as the host's default places allow, nearly all of a user of its own.
    ServerLimits limits;
    limits.maxClientsPerUser = 2;
    limits.answerTimeout = std::chrono::minutes(5);
    std::vector<uid_t> users;
    for (std::size_t i = 0; i <= limits.maxClients; ++i)
        users.push_back(static_cast<uid_t>(65400 + i));
    Serve(limits, users);
    // The first user with two places, the last but one with none.
    for (std::size_t i = 0; i < limits.maxClients; ++i)
        AtWork(users[i == limits.maxClients - 1 ? 0 : i]);
    KernelLog::Shared().Clear();
    EXPECT_EQ(Outcome(Newcomer(users.back())), "busy");
    const auto lines = TurnedAwayLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0];
    EXPECT_NE(line.find("; held by user 65400 (2 places), user 65401 (1 place), user 65402 (1 place), user "
                        "65403 (1 place), user 65404 (1 place), user 65405 (1 place), user 65406 (1 place), "
                        "user 65407 (1 place), 55 other users (55 places)"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("65462"), std::string::npos) << "none of the others by name: " << line;
    EXPECT_LT(line.size(), 1024u) << line;
}

// An account database of the accounts it is given, whose answers about the users made slow come only
// once the test lets them go; it counts what it is asked. Its group database lists no members unless
// told to.
class SlowAccounts final : public AccountDatabase {
  public:
    explicit SlowAccounts(std::map<uid_t, std::vector<gid_t>> accounts) : accounts_(std::move(accounts)) {}
    std::vector<uid_t> MembersOf(gid_t group) override {
        std::lock_guard guard(mutex_);
        const auto found = listed_.find(group);
        return found == listed_.end() ? std::vector<uid_t>{} : found->second;
    }
    void List(gid_t group, std::vector<uid_t> members) {
        std::lock_guard guard(mutex_);
        listed_[group] = std::move(members);
    }
    std::vector<gid_t> GroupsOf(uid_t uid) override {
        bool slow = false;
        {
            std::lock_guard guard(mutex_);
            ++asked_[uid];
            slow = slow_.contains(uid);
        }
        if (slow) calls_.Hold();
        const auto found = accounts_.find(uid);
        return found == accounts_.end() ? std::vector<gid_t>{} : found->second;
    }
    void MakeSlow(uid_t uid) {
        std::lock_guard guard(mutex_);
        slow_.insert(uid);
    }
    // Look-ups waiting to be let go.
    int Held() const { return calls_.Held(); }
    int Asked(uid_t uid) const {
        std::lock_guard guard(mutex_);
        const auto found = asked_.find(uid);
        return found == asked_.end() ? 0 : found->second;
    }
    void Release() { calls_.Release(); }

  private:
    mutable std::mutex mutex_;
    const std::map<uid_t, std::vector<gid_t>> accounts_;
    std::set<uid_t> slow_;
    std::map<uid_t, int> asked_;
    std::map<gid_t, std::vector<uid_t>> listed_;
    HeldCalls calls_;
};

// A host that lets in the members of a group, as it asks the account database of the test.
class AccountLookUpTest : public PeerTest {
  protected:
    static constexpr uid_t kMember = kNobody;
    static constexpr uid_t kNoMember = 65532;  // an account, of no group the host allows

    void TearDown() override {
        accounts_->Release();
        server_.reset();
        PeerTest::TearDown();
    }
    void Serve(ServerLimits limits = {}) {
        server_ = std::make_unique<UserClientServer>(*backend_, SocketPath(), AccessPolicy{{}, {kNoGroup}},
                                                     limits, accounts_);
        ASSERT_TRUE(server_->Start());
        // The host's own check decides, whatever the file system would say.
        ::chmod(Folder().c_str(), 0711);
        ::chmod(SocketPath().c_str(), 0666);
    }
    // User ids no account has, as a member's subordinate ones in a user namespace of its own, which the
    // directory is slow to say it does not know.
    std::vector<uid_t> SlowStrangers(std::size_t count) {
        std::vector<uid_t> uids;
        for (uid_t uid = FreeId(165536); uids.size() < count; uid = FreeId(uid + 1)) {
            accounts_->MakeSlow(uid);
            uids.push_back(uid);
        }
        return uids;
    }
    static std::vector<std::string> LinesWith(const std::string& text) {
        std::vector<std::string> lines;
        for (auto& line : KernelLog::Shared().Lines())
            if (line.find(text) != std::string::npos) lines.push_back(std::move(line));
        return lines;
    }

    std::shared_ptr<SlowAccounts> accounts_ = std::make_shared<SlowAccounts>(
        std::map<uid_t, std::vector<gid_t>>{{kMember, {kNoGroup}}, {kNoMember, {kNoMember}}});
};

TEST_F(AccountLookUpTest, LookUpsSlowForSomeUsersDelayNoOtherUsersConnect) {
    Serve();
    const auto strangers = SlowStrangers(4);
    std::vector<int> burst;
    for (int round = 0; round < 3; ++round)
        for (uid_t uid : strangers)
            burst.push_back(ConnectAs(uid, SocketPath()));
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() > 0; }));

    EXPECT_EQ(Outcome(ConnectAs(kMember, SocketPath())), "answered");
    EXPECT_TRUE(testsupport::Eventually([&] { return accounts_->Held() == 4; }))
        << "the strangers' look-ups are under way side by side, one for each";
    EXPECT_EQ(server_->GetCounts().refused, 0u) << "no stranger was answered before its look-up";

    accounts_->Release();
    for (int fd : burst)
        EXPECT_EQ(Outcome(fd), "refused");
    for (uid_t uid : strangers)
        EXPECT_EQ(accounts_->Asked(uid), 1) << "one look-up for all the clients of user " << uid;
    EXPECT_EQ(server_->GetCounts().refused, burst.size());
}

TEST_F(AccountLookUpTest, ClientsWaitingForALookUpAreAsManyAsThePlacesOfTheirUserAndOfAllAtMost) {
    ServerLimits limits;
    limits.maxClients = 4;
    limits.maxClientsPerUser = 2;
    Serve(limits);
    const auto strangers = SlowStrangers(3);
    KernelLog::Shared().Clear();
    std::vector<int> waiting = {ConnectAs(strangers[0], SocketPath()), ConnectAs(strangers[0], SocketPath())};
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() == 1; }));
    EXPECT_EQ(Outcome(ConnectAs(strangers[0], SocketPath())), "too many sessions");

    waiting.push_back(ConnectAs(strangers[1], SocketPath()));
    waiting.push_back(ConnectAs(strangers[1], SocketPath()));
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() == 2; }));
    EXPECT_EQ(Outcome(ConnectAs(strangers[2], SocketPath())), "busy");
    EXPECT_EQ(server_->GetCounts().turnedAway, 2u);
    EXPECT_EQ(LinesWith("wait for the account database"),
              std::vector<std::string>{"ZyrUSBDriver :: AcceptLoop(): turned a client of user " +
                                       std::to_string(strangers[0]) +
                                       " away: 2 clients wait for the account database to answer, 2 of them "
                                       "of the user; others so turned away go unnamed for a minute"})
        << "many user ids may be turned away so: a line once in a while";

    accounts_->Release();
    for (int fd : waiting)
        EXPECT_EQ(Outcome(fd), "refused");
}

TEST_F(AccountLookUpTest, AMemberFoundBeforeIsAnsweredWhileUserIdsNotKnownAsMembersHoldTheLookUps) {
    // Of the host's 16 look-up threads, those that may look up users it has not found members.
    constexpr int kStrangersLookedUpAtOnce = 12;
    ServerLimits limits;
    limits.maxClients = 24;  // places for clients waiting for a look-up, more than there are threads
    Serve(limits);
    ASSERT_EQ(Outcome(ConnectAs(kMember, SocketPath())), "answered");
    Clock().Advance(limits.accountsKept);  // the member's answer is to be asked again

    // A member's subordinate user ids, as many as there are places and one more.
    const auto strangers = SlowStrangers(limits.maxClients + 3);
    std::vector<int> waiting;
    for (std::size_t i = 0; i < limits.maxClients; ++i)
        waiting.push_back(ConnectAs(strangers[i], SocketPath()));
    EXPECT_EQ(Outcome(ConnectAs(strangers[limits.maxClients], SocketPath())), "busy");
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() >= kStrangersLookedUpAtOnce; }));

    EXPECT_EQ(Outcome(ConnectAs(kMember, SocketPath())), "answered");
    EXPECT_EQ(accounts_->Asked(kMember), 2);
    EXPECT_EQ(server_->GetCounts().refused, 0u) << "the strangers' look-ups are all still held";
    // The member took the place of the client that came last, which is turned away as if it had come
    // when every place was taken.
    EXPECT_EQ(Outcome(waiting.back()), "busy");
    waiting.pop_back();
    waiting.push_back(ConnectAs(strangers[limits.maxClients + 1], SocketPath()));
    EXPECT_EQ(Outcome(ConnectAs(strangers[limits.maxClients + 2], SocketPath())), "busy")
        << "a stranger beyond the places is turned away still";
    EXPECT_EQ(server_->GetCounts().turnedAway, 3u);

    accounts_->Release();
    for (int fd : waiting)
        EXPECT_EQ(Outcome(fd), "refused");
}

TEST_F(AccountLookUpTest, AMemberTheGroupListsIsAnsweredFromTheHostsStartWhileUserIdsNotKnownHoldEveryPlace) {
    // Of the host's 16 look-up threads, those that may look up users not known as members.
    constexpr int kStrangersLookedUpAtOnce = 12;
    accounts_->List(kNoGroup, {kMember});
    ServerLimits limits;
    limits.maxClients = 16;  // more than the look-ups of users not known as members may hold
    Serve(limits);
    ASSERT_TRUE(testsupport::Eventually([&] { return server_->ListedMembers() == 1; }))
        << "the host reads the group's members as it starts";

    // A member's subordinate user ids in every place, their look-ups stuck, before the member connects
    // for the first time since the host started.
    std::vector<int> waiting;
    for (uid_t uid : SlowStrangers(limits.maxClients))
        waiting.push_back(ConnectAs(uid, SocketPath()));
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() == kStrangersLookedUpAtOnce; }));
    EXPECT_EQ(Outcome(ConnectAs(kMember, SocketPath())), "answered");
    EXPECT_EQ(accounts_->Asked(kMember), 1);
    EXPECT_EQ(Outcome(waiting.back()), "busy") << "the client that came last gave its place up";
    waiting.pop_back();

    accounts_->Release();
    for (int fd : waiting)
        EXPECT_EQ(Outcome(fd), "refused");
}

TEST_F(AccountLookUpTest, AHostStopsWhileTheDatabaseNeverAnswersAndLetsTheClientsWaitingGoAtOnce) {
    Serve();
    std::vector<int> waiting;
    for (uid_t uid : SlowStrangers(2))
        waiting.push_back(ConnectAs(uid, SocketPath()));
    ASSERT_TRUE(testsupport::Eventually([&] { return accounts_->Held() == 2; }));
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        server_->Stop();
        stopped = true;
    });
    for (int fd : waiting) {
        EXPECT_TRUE(testsupport::Eventually([&] { return Readable(fd); }))
            << "let go while the database has not answered";
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed without a word";
        ::close(fd);
    }
    const bool ended = testsupport::Eventually([&] { return stopped.load(); });
    EXPECT_TRUE(ended) << "the host ends while its look-ups are stuck in the database";
    if (!ended) accounts_->Release();  // or the test would never end
    stopping.join();
    server_.reset();
    // The database answers only once the host is gone: the threads it left behind touch nothing of it.
    accounts_->Release();
    EXPECT_TRUE(testsupport::Eventually([&] { return accounts_.use_count() == 1; }))
        << "the look-ups left behind end once the database answers";
}

TEST_F(AccountLookUpTest, WhatTheDatabaseSaidOfAUserIsKeptForAWhileThatItHasNoAccountToo) {
    ServerLimits limits;
    limits.accountsKept = 30s;
    Serve(limits);
    struct Case {
        const char* name;
        uid_t uid;
        const char* outcome;
    };
    const Case cases[] = {
        {"a member", kMember, "answered"},
        {"an account that is no member", kNoMember, "refused"},
        {"a user id no account has", FreeId(165536), "refused"},
    };
    const auto connectAll = [&](int expectedAsked) {
        for (const auto& each : cases) {
            SCOPED_TRACE(each.name);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(Outcome(ConnectAs(each.uid, SocketPath())), each.outcome);
            EXPECT_EQ(accounts_->Asked(each.uid), expectedAsked);
        }
    };
    connectAll(1);
    Clock().Advance(29s);
    connectAll(1);
    Clock().Advance(1s);
    connectAll(2);
}

// A backend whose every connection hands out a block of memory of its own, as the driver's do.
class OwnBlocks final : public NoServices {
  public:
    static constexpr std::size_t kBlockSize = 4096;
    IOReturn Open(const ServiceObject&, std::uint32_t, std::unique_ptr<UserConnection>* connection,
                  const PropertyTable&) override {
        *connection = std::make_unique<Connection>();
        return kIOReturnSuccess;
    }

  private:
    class Block final : public MappedMemory {
      public:
        Block() : fd_(::memfd_create("block", MFD_CLOEXEC)) {
            if (fd_ >= 0 && ::ftruncate(fd_, kBlockSize) == 0)
                address_ = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        }
        ~Block() override {
            if (address_ != MAP_FAILED) ::munmap(address_, kBlockSize);
            if (fd_ >= 0) ::close(fd_);
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        bool Valid() const { return address_ != MAP_FAILED; }
        std::uint8_t* Address() const override { return static_cast<std::uint8_t*>(address_); }
        std::size_t Length() const override { return kBlockSize; }
        int FileDescriptor() const override { return fd_; }

      private:
        int fd_;
        void* address_ = MAP_FAILED;
    };
    class Connection final : public UserConnection {
      public:
        IOReturn CallMethod(std::uint32_t, std::span<const std::uint64_t>, std::span<const std::uint8_t>,
                            std::uint64_t*, std::uint32_t* scalarOutputCount, void*,
                            std::size_t* structureOutputSize) override {
            if (scalarOutputCount) *scalarOutputCount = 0;
            if (structureOutputSize) *structureOutputSize = 0;
            return kIOReturnSuccess;
        }
        IOReturn MapMemory(std::uint32_t, std::unique_ptr<MappedMemory>* mapping) override {
            auto block = std::make_unique<Block>();
            if (!block->Valid()) return kIOReturnNoMemory;
            *mapping = std::move(block);
            return kIOReturnSuccess;
        }
        IOReturn Close() override { return kIOReturnSuccess; }
    };
};

// How a client that leaves its block unread goes on: it closes its driver (the host is done with it),
// it says nothing more, or it asks on and on without reading until the host lets it go, the last thing
// it sends being its own socket (which, were it left in the host's socket, would keep the block in
// flight after the client has closed it).
enum class Ending { Closes, StaysSilent, StopsReading };

std::string NameOf(Ending ending) {
    switch (ending) {
        case Ending::Closes:
            return "Closes";
        case Ending::StaysSilent:
            return "StaysSilent";
        case Ending::StopsReading:
            return "StopsReading";
    }
    return {};
}

void PrintTo(Ending ending, std::ostream* out) { *out << NameOf(ending); }

// Descriptors the host passed and nobody has read yet count against the host's user, and past its
// descriptor limit the kernel passes none more for it ("too many references"), unless the host has the
// capabilities a service runs without. So the host runs here as such a service does: in a process of
// its own, as a user of its own, with few descriptors.
class UnreadBlocksTest : public PeerTest, public ::testing::WithParamInterface<Ending> {
  protected:
    static constexpr uid_t kHost = 65529;
    static constexpr uid_t kAnna = 65531;
    static constexpr uid_t kBert = 65532;
    static constexpr rlim_t kHostDescriptors = 64;

    void TearDown() override {
        for (int fd : kept_)
            ::close(fd);
        StopHost();
        PeerTest::TearDown();
    }
    std::string LogPath() const { return Root() + "/host.log"; }
    void StartHost(ServerLimits limits) {
        // The socket's folder, empty and the host's: it gives it the group and the mode it wants.
        std::filesystem::create_directories(Folder());
        ASSERT_EQ(::chown(Folder().c_str(), kHost, kHost), 0);
        std::ofstream(LogPath()).flush();
        ASSERT_EQ(::chown(LogPath().c_str(), kHost, kHost), 0);
        int ready[2];
        int stop[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        const std::string path = SocketPath();
        const std::string log = LogPath();
        host_ = ::fork();
        if (host_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            const rlimit few{kHostDescriptors, kHostDescriptors};
            if (::setgroups(0, nullptr) != 0 || ::setgid(kHost) != 0 || ::setuid(kHost) != 0) ::_exit(1);
            // Nothing of the test's: the host's own descriptors stay far below its limit.
            std::vector<int> inherited;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
                inherited.push_back(std::stoi(entry.path().filename().string()));
            for (int fd : inherited)
                if (fd > 2 && fd != ready[1] && fd != stop[0]) ::close(fd);
            if (HighestDescriptor() + 24 >= static_cast<int>(kHostDescriptors)) ::_exit(3);
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0 || !KernelLog::Shared().OpenFile(log)) ::_exit(4);
            OwnBlocks backend;
            UserClientServer server(backend, path, AccessPolicy{{kAnna, kBert}, {}}, limits);
            const char started = server.Start() ? 'R' : 'F';
            if (::write(ready[1], &started, 1) != 1) ::_exit(2);
            char ignored = 0;
            while (::read(stop[0], &ignored, 1) > 0) {
            }
            server.Stop();
            KernelLog::Shared().CloseFile();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char started = 0;
        const bool told = ::read(ready[0], &started, 1) == 1;
        ::close(ready[0]);
        ASSERT_TRUE(host_ > 0 && told && started == 'R') << "the host serves: " << (told ? 0 : StopHost());
        // The host's own check decides, whatever the file system would say.
        ::chmod(Folder().c_str(), 0711);
        ::chmod(SocketPath().c_str(), 0666);
    }
    // The host's exit code.
    int StopHost() {
        if (host_ <= 0) return -1;
        ::close(stop_);
        int status = 0;
        const bool ended = ::waitpid(host_, &status, 0) == host_;
        host_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Clients of `uid`, one after another, that open, ask for their block and never read the answer,
    // then go on as `ending` says. The connections of those the host took in come back here, their
    // answers unread in them; `turnedAway` counts the others.
    std::vector<int> LeaveBlocksUnread(uid_t uid, int clients, Ending ending, int* turnedAway) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const std::string path = SocketPath();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pair[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            wire::Writer open;
            open.U8(static_cast<std::uint8_t>(wire::Op::Open)).U64(1).Text("Block").U32(0).U32(0);
            wire::Writer map;
            map.U8(static_cast<std::uint8_t>(wire::Op::MapMemory)).U32(0);
            wire::Writer close;
            close.U8(static_cast<std::uint8_t>(wire::Op::Close));
            for (int i = 0; i < clients; ++i) {
                const int fd = Connect(path);
                if (fd < 0) ::_exit(2);
                // A host that turns the client away may have said so and hung up before the open went out.
                wire::SendMessage(fd, open.Data());
                std::vector<std::uint8_t> answer;
                if (!wire::ReceiveMessage(fd, answer)) ::_exit(3);
                if (wire::TurnedAwayReason(answer)) {
                    ::close(fd);
                    if (!wire::SendMessage(pair[1], {0})) ::_exit(4);
                    continue;
                }
                std::uint32_t result = 0;
                wire::Reader reader(answer);
                if (!reader.U32(result) || result != kIOReturnSuccess || !wire::SendMessage(fd, map.Data()))
                    ::_exit(5);
                if (ending == Ending::Closes && !wire::SendMessage(fd, close.Data())) ::_exit(6);
                if (ending == Ending::StopsReading) {
                    // More than the host can answer before the answers fill the socket: it stops reading.
                    std::vector<std::uint8_t> calls;
                    for (int call = 0; call < 3000; ++call) {
                        wire::Writer request;
                        request.U8(static_cast<std::uint8_t>(wire::Op::CallMethod)).U32(0).U32(0);
                        request.Bytes(nullptr, 0).U32(wire::kAbsent).U32(wire::kAbsent);
                        const auto& body = request.Data();
                        calls.insert(calls.end(), {static_cast<std::uint8_t>(body.size()), 0, 0, 0});
                        calls.insert(calls.end(), body.begin(), body.end());
                    }
                    if (::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(calls.size()) ||
                        !wire::SendMessage(fd, {}, fd))
                        ::_exit(7);
                }
                // Until the host is done with it, or its answer has come.
                pollfd done{fd, static_cast<short>(ending == Ending::StaysSilent ? POLLIN : POLLRDHUP), 0};
                if (::poll(&done, 1, testsupport::kPatienceMs) != 1) ::_exit(8);
                if (!wire::SendMessage(pair[1], {1}, fd)) ::_exit(9);
                ::close(fd);
            }
            ::_exit(0);
        }
        ::close(pair[1]);
        std::vector<int> connections;
        std::vector<std::uint8_t> body;
        int fd = -1;
        while (wire::ReceiveMessage(pair[0], body, &fd)) {
            if (fd >= 0) {
                connections.push_back(fd);
                kept_.push_back(fd);
            } else {
                ++*turnedAway;
            }
        }
        ::close(pair[0]);
        int status = 0;
        EXPECT_TRUE(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0)
            << "the clients of user " << uid << " did what they meant to: " << status;
        return connections;
    }
    // What the host left in a connection, read up: how many descriptors came with it.
    static int ReadUp(int connection) {
        int passed = 0;
        std::vector<std::uint8_t> answer;
        for (int queued = 0; ::ioctl(connection, FIONREAD, &queued) == 0 && queued > 0;) {
            int fd = -1;
            if (!wire::ReceiveMessage(connection, answer, &fd)) break;
            if (fd >= 0) {
                ++passed;
                ::close(fd);
            }
        }
        return passed;
    }
    // 0 when a client of `uid` opens and maps its block through the application's side of the socket.
    int MapsItsBlock(uid_t uid) {
        const std::string path = SocketPath();
        return AsUser(uid, uid, {}, [&] {
            SocketUserClientTransport transport(path, 30s);
            std::unique_ptr<UserConnection> connection;
            if (transport.Open({1, "Block"}, 0, &connection) != kIOReturnSuccess)
                return 10 + static_cast<int>(transport.LastReachability());
            std::unique_ptr<MappedMemory> block;
            if (connection->MapMemory(0, &block) != kIOReturnSuccess) return 20;
            if (!block || block->Length() != OwnBlocks::kBlockSize) return 21;
            block->Address()[0] = 1;
            return connection->Close() == kIOReturnSuccess ? 0 : 22;
        });
    }

    pid_t host_ = -1;
    int stop_ = -1;
    std::vector<int> kept_;
};

TEST_P(UnreadBlocksTest, OneUsersUnreadBlocksHoldItsOwnPlacesAndNeverDenyAnotherUsersBlock) {
    ServerLimits limits;
    limits.maxClients = 6;
    limits.maxClientsPerUser = 3;
    limits.answerTimeout = 100ms;  // a client that stops reading is let go soon
    ASSERT_NO_FATAL_FAILURE(StartHost(limits));
    // More blocks left unread, one after another, than the kernel lets the host's user have in flight.
    constexpr int kClients = static_cast<int>(kHostDescriptors) + 16;
    int turnedAway = 0;
    const auto unread = LeaveBlocksUnread(kAnna, kClients, GetParam(), &turnedAway);
    EXPECT_EQ(unread.size(), limits.maxClientsPerUser) << "each unread block holds one of its user's places";
    EXPECT_EQ(turnedAway, kClients - static_cast<int>(limits.maxClientsPerUser)) << "the others are told why";
    EXPECT_EQ(MapsItsBlock(kBert), 0) << "another user's block still crosses";
    EXPECT_EQ(ReachabilityAs(kAnna, SocketPath()), HostReachability::TooManySessions)
        << "the user's places stay taken while its blocks lie unread";
    ASSERT_EQ(unread.size(), limits.maxClientsPerUser);

    // A block gone with its client frees the place, and so does one read.
    ::close(unread[0]);
    kept_.erase(std::find(kept_.begin(), kept_.end(), unread[0]));
    EXPECT_EQ(ReachabilityAs(kAnna, SocketPath()), HostReachability::Reachable);
    EXPECT_EQ(LeaveBlocksUnread(kAnna, 1, GetParam(), &turnedAway).size(), 1u);
    EXPECT_EQ(ReachabilityAs(kAnna, SocketPath()), HostReachability::TooManySessions);
    EXPECT_EQ(ReadUp(unread[1]), 1) << "its block was in it";
    EXPECT_EQ(ReachabilityAs(kAnna, SocketPath()), HostReachability::Reachable);
    EXPECT_EQ(MapsItsBlock(kBert), 0);

    EXPECT_EQ(StopHost(), 0) << "a host that stops waits for no unread block";
    const std::string log = testsupport::ReadText(LogPath());
    EXPECT_NE(log.find("turned a client of user 65531 away: the user's other clients hold every place one "
                       "user may have, 3 of them with a block left unread; held by user 65531 (3 places, 3 "
                       "with a block left unread)\n"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Endings, UnreadBlocksTest,
                         ::testing::Values(Ending::Closes, Ending::StaysSilent, Ending::StopsReading),
                         [](const auto& info) { return NameOf(info.param); });

// A backend whose one property is as big as an answer may be.
class LargeAnswers final : public NoServices {
  public:
    static constexpr std::size_t kSize = 900 * 1024;
    std::optional<PropertyValue> GetProperty(const ServiceObject&, std::string_view) override {
        return PropertyValue(std::vector<std::uint8_t>(kSize, 0x5A));
    }
};

// A look-up for the one big property there is, sent on a new connection to the host at `path`.
int AskForTheLargeProperty(const std::string& path) {
    const int fd = Connect(path);
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(wire::Op::GetProperty))
        .U64(1)
        .Text("ZyrCorp_ZyrUSBDriver")
        .Text("key");
    EXPECT_TRUE(fd >= 0 && wire::SendMessage(fd, request.Data()));
    return fd;
}

TEST_F(UserClientServerTest, AOneShotGivesUpItsPlaceBeforeItsAnswerAndTheAnswerStaysWhole) {
    // The host is still sending the first answer when the client has begun reading it: a client that
    // connects again at once must not find its own finished session in the one place.
    LargeAnswers backend;
    ServerLimits limits;
    limits.maxClients = 1;
    limits.answerTimeout = std::chrono::minutes(5);  // the answer is read in whole, however late
    server_ = std::make_unique<UserClientServer>(backend, SocketPath(), AccessPolicy{}, limits);
    ASSERT_TRUE(server_->Start());
    const int first = AskForTheLargeProperty(SocketPath());
    ASSERT_TRUE(testsupport::Eventually([&] { return Readable(first); })) << "the answer is on its way";
    const int next = Connect(SocketPath());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(testsupport::Eventually([&] {
        const auto counts = server_->GetCounts();
        return counts.served + counts.turnedAway == 2;
    }));
    EXPECT_EQ(server_->GetCounts().turnedAway, 0u)
        << "the next connection is taken in, not turned away as busy";

    std::vector<std::uint8_t> answer;
    ASSERT_TRUE(wire::ReceiveMessage(first, answer)) << "the first answer arrives in whole";
    ::close(first);
    std::vector<std::uint8_t> looked;
    EXPECT_TRUE(wire::SendMessage(next, LookUpRequest()) && wire::ReceiveMessage(next, looked));
    EXPECT_FALSE(wire::TurnedAwayReason(looked)) << "and served once the worker is free";
    ::close(next);
    wire::Reader reader(answer);
    std::uint8_t present = 0;
    PropertyValue value;
    ASSERT_TRUE(reader.U8(present) && present == 1 && reader.Property(value));
    EXPECT_EQ(value, PropertyValue(std::vector<std::uint8_t>(LargeAnswers::kSize, 0x5A)));
    EXPECT_EQ(server_->GetCounts().dropped, 0u);
}

TEST_F(UserClientServerTest, AReaderThatTakesItsAnswerSlowlyIsLetGoAtTheAnswersDeadline) {
    // The one place is taken by a client that reads its big answer a little at a time, each bit soon
    // enough to restart a time-out that counted from the last progress.
    LargeAnswers backend;
    ServerLimits limits;
    limits.maxClients = 1;
    limits.answerTimeout = 1s;
    server_ = std::make_unique<UserClientServer>(backend, SocketPath(), AccessPolicy{}, limits);
    ASSERT_TRUE(server_->Start());
    const int slow = AskForTheLargeProperty(SocketPath());
    std::atomic<std::size_t> taken{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> bytes(8 * 1024);
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < guard) {
            const ssize_t n = ::recv(slow, bytes.data(), bytes.size(), 0);
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
            // The pace is what is tried here: a load that slows it down only makes the reader slower.
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return taken > 0; })) << "the answer is on its way";

    // Its last answer on its way, the client holds no place: the newcomer is taken in, and served
    // once the slow reader's worker is free, at the answer's deadline.
    EXPECT_TRUE(Answered(SocketPath()));
    reader.join();
    ::close(slow);
    EXPECT_LT(taken, LargeAnswers::kSize + 64) << "the slow reader did not get its whole answer";
    EXPECT_GE(server_->GetCounts().dropped, 1u);
    EXPECT_EQ(server_->GetCounts().turnedAway, 0u);
    EXPECT_TRUE(testsupport::Eventually([&] { return Answered(SocketPath()); })) << "its place is free again";
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(UserClientServerTest, AHeaderAloneReservesNoneOfTheMessageItAnnounces) {
    ServerLimits limits;
    limits.maxClientsPerUser = limits.maxClients;
    ASSERT_TRUE(Serve({}, limits));
    constexpr int kClients = 48;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect(SocketPath()));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(testsupport::Eventually([&] {
        return server_->Clients() == kClients && server_->Waiting() == 0;
    })) << "every client has its worker";
    const long before = ResidentKiB();
    // Each announces the largest message there may be and sends its first byte.
    const std::uint8_t bytes[] = {0, 0, 0x10, 0, static_cast<std::uint8_t>(wire::Op::GetMatchingServices)};
    for (int fd : clients)
        ASSERT_EQ(::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
    // Every worker has read what came: nothing sent is left in the clients' sockets.
    EXPECT_TRUE(testsupport::Eventually([&] {
        return std::all_of(clients.begin(), clients.end(), [](int fd) {
            int unread = 0;
            return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
        });
    }));
    const long grown = ResidentKiB() - before;
    for (int fd : clients)
        ::close(fd);
    EXPECT_LT(grown, 8 * 1024) << "KiB for " << kClients << " clients that sent a header each";
}

TEST_F(UserClientServerTest, OneUserHoldsNoMorePlacesThanItsShare) {
    ServerLimits limits;
    limits.maxClients = 10;
    limits.maxClientsPerUser = 3;
    ASSERT_TRUE(Serve({}, limits));
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(Connect(SocketPath()));
        ASSERT_GE(clients.back(), 0);
        // Served, not merely taken in: a newcomer no worker has taken up yet is never let go.
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return server_->GetCounts().served == clients.size() && server_->Waiting() == 0; }));
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return server_->Clients() == 3; }));
    // The user's own silent clients made room, oldest first.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        pollfd waiting{clients[i], POLLIN, 0};
        const bool ended = ::poll(&waiting, 1, i < 3 ? 5000 : 100) == 1;
        EXPECT_EQ(ended, i < 3) << "client " << i;
    }
    for (int fd : clients)
        ::close(fd);
}

}  // namespace
