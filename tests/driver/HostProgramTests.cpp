// The driver host programs as processes: what their arguments may be, when they say they serve, and
// what they tell the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using testsupport::DriverHostProcess;

// A file that cannot be opened reads as an empty string, just like an empty one, so callers notice
// it only through the text they miss.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One command line that the program must refuse. The error is searched for as a substring, so a
// case may give just the start of the message.
struct ArgumentsCase {
    const char* program;
    std::vector<std::string> arguments;
    const char* error;  // what the program says is wrong
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it. Only the
// part of the program's path after the last slash is printed; without a slash, rfind gives npos,
// npos + 1 wraps to 0 and the whole name stays.
void PrintTo(const ArgumentsCase& value, std::ostream* out) {
    *out << std::string(value.program).substr(std::string(value.program).rfind('/') + 1);
    for (const auto& argument : value.arguments)
        *out << ' ' << argument;
}

class WrongArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(WrongArgumentsTest, AreRefusedWithTheReasonAndExitStatusTwo) {
    testsupport::TemporaryFolder folder;
    std::vector<std::string> command = {GetParam().program};
    command.insert(command.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const std::string output = folder.Path() + "/output";
    EXPECT_EQ(testsupport::RunProgram(command, output), 2);
    const std::string said = ReadFile(output);
    EXPECT_NE(said.find(GetParam().error), std::string::npos) << said;
    EXPECT_NE(said.find("usage:"), std::string::npos) << said;
}

// kHost is the program started with --usb, kSimulated the one started with --simulate.
constexpr const char* kHost = ZYRUSBDRIVER_PROGRAM;
constexpr const char* kSimulated = ZYRUSBDRIVER_SIM_PROGRAM;

// The cases sit at the edges of what parses: a number with a letter or a blank behind it must not
// pass as that number, and 0 and 16 lie just outside the range 1 to 15. 4294967295 is (gid_t)-1 on
// Linux, which calls such as chown read as "leave unchanged", so it cannot stand for a group. An
// empty --headsets value is refused as not absolute, not as missing.
INSTANTIATE_TEST_SUITE_P(
    Hosts, WrongArgumentsTest,
    ::testing::Values(
        ArgumentsCase{kHost, {"--usb", "--allow-group", "4wheel"}, "there is no group \"4wheel\""},
        ArgumentsCase{kHost, {"--usb", "--allow-group", "27 "}, "there is no group \"27 \""},
        ArgumentsCase{kHost, {"--usb", "--allow-group", "4294967295"}, "there is no group \"4294967295\""},
        ArgumentsCase{kHost, {"--usb", "--allow-user", "1000x"}, "there is no user \"1000x\""},
        ArgumentsCase{kHost, {"--usb", "--allow-user", "no-such-user-of-zyr"}, "there is no user"},
        ArgumentsCase{kHost, {"--usb", "--allow-user", ""}, "there is no user \"\""},
        ArgumentsCase{kHost, {"--usb", "--allow-group"}, "--allow-group needs a value"},
        ArgumentsCase{kHost, {"--usb", "--socket"}, "--socket needs a value"},
        ArgumentsCase{kHost, {"--usb", "--socket", "run/zyr.sock"}, "--socket needs an absolute path"},
        ArgumentsCase{kHost, {"--usb", "--log"}, "--log needs a value"},
        ArgumentsCase{kHost, {"--usb", "--headsets"}, "--headsets needs a value"},
        ArgumentsCase{kHost, {"--usb", "--headsets", "etc/headsets"}, "--headsets needs an absolute path"},
        ArgumentsCase{kHost, {"--usb", "--verbos"}, "unknown argument \"--verbos\""},
        ArgumentsCase{kHost, {}, "--usb is missing"},
        // The shipped host carries no simulator.
        ArgumentsCase{kHost, {"--simulate", "1"}, "unknown argument \"--simulate\""},
        ArgumentsCase{kHost, {"--usb", "--demo"}, "unknown argument \"--demo\""},
        ArgumentsCase{kSimulated, {"--simulate", "2x"}, "--simulate takes 1 to 15 headsets, not \"2x\""},
        ArgumentsCase{kSimulated, {"--simulate", "16"}, "--simulate takes 1 to 15 headsets"},
        ArgumentsCase{kSimulated, {"--simulate", "0"}, "--simulate takes 1 to 15 headsets"},
        ArgumentsCase{kSimulated, {"--simulate", "-1"}, "--simulate takes 1 to 15 headsets"},
        ArgumentsCase{kSimulated, {"--simulate"}, "--simulate needs a value"},
        ArgumentsCase{kSimulated, {"--simulate", "1", "--latency", "slow"}, "--latency is zero or realistic"},
        ArgumentsCase{kSimulated, {"--simulate", "1", "--demo", "--image-size", "64k"}, "--image-size takes"},
        ArgumentsCase{kSimulated, {"--demo"}, "--simulate is missing"},
        ArgumentsCase{
            kSimulated, {"--simulate", "1", "--headsets", ""}, "--headsets needs an absolute path"}));

TEST(HostArgumentsTest, UsersAndGroupsAreTakenByNameOrNumber) {
    testsupport::TemporaryFolder folder;
    const std::string output = folder.Path() + "/output";
    // With --demo the program comes to an end by itself, so its exit status can be checked without
    // stopping it. Each option is given twice, once with a name and once with a number, so
    // repeating it must be accepted too.
    EXPECT_EQ(testsupport::RunProgram(
                  {kSimulated, "--simulate", "1", "--demo", "--quiet", "--image-size", "2048", "--allow-user",
                   "root", "--allow-user", "4242", "--allow-group", "root", "--allow-group", "4343"},
                  output),
              0)
        << ReadFile(output);
}

// The simulated host serving `headsets` headsets.
DriverHostProcess::Launch Simulated(const std::string& headsets) {
    DriverHostProcess::Launch launch;
    launch.arguments = {"--simulate", headsets};
    return launch;
}

class HostProcessTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so no socket, log or list is left over from
    // the test before.
    testsupport::TemporaryFolder folder_;
};

TEST_F(HostProcessTest, TheHostSaysItServesOnlyOnceItsSocketAnswers) {
    DriverHostProcess host(kSimulated, folder_.Path(), Simulated("2"));
    ASSERT_TRUE(host.WaitUntilServing()) << host.Log();
    // No waiting: whatever the host says ready for is served at once.
    SocketUserClientTransport transport(host.SocketPath());
    std::vector<ServiceObject> services;
    EXPECT_EQ(transport.GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    EXPECT_EQ(services.size(), 2u);
    // Comparing the whole list also fails on a second notice or on any other one. READY=1 is the
    // message systemd expects from a service that has finished starting.
    EXPECT_EQ(host.Notices(), std::vector<std::string>{"READY=1"});
    EXPECT_EQ(host.Stop(), 0) << "a stop is an orderly end";
}

TEST_F(HostProcessTest, AHostThatCannotServeNeverSaysItIsReadyAndFails) {
    // Puts a regular file where the host wants its socket. The temporary stream is closed at the
    // end of the statement, so the file is complete before the host starts.
    std::ofstream(folder_.Path() + "/ZyrUSBDriver.sock") << "not a socket";
    DriverHostProcess host(kSimulated, folder_.Path(), Simulated("1"));
    EXPECT_FALSE(host.WaitUntilServing());
    const int status = host.Wait(10s);
    // Wait answers a raw wait status: the exit code means something only if the host exited by
    // itself, and a host killed by a signal fails here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(host.Notices().empty());
    EXPECT_NE(host.Log().find("something that is not a socket is in the way"), std::string::npos)
        << host.Log();
}

// As CTest ends a test at its time-out, or anybody kills it: the host it started goes with it.
TEST_F(HostProcessTest, ATestKilledWhileItsHostRunsLeavesNoHost) {
    // Close-on-exec keeps both ends out of the host program that the child starts. A write end
    // held open there would keep the read below from seeing the end of the pipe if the child died
    // early.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const std::string folder = folder_.Path();
    const pid_t test = ::fork();
    // The child never leaves this branch. It must not return into GoogleTest or destroy the
    // fixture it shares by copy with the parent, hence _exit and the endless pause; the destructor
    // of its host is not run either, which is the situation under test.
    if (test == 0) {
        DriverHostProcess host(kSimulated, folder, Simulated("1"));
        // A host that does not serve is reported as -1, so the parent gets an answer instead of
        // waiting for one.
        const pid_t serving = host.WaitUntilServing() ? host.Pid() : -1;
        if (::write(told[1], &serving, sizeof serving) != sizeof serving) ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(told[1]);
    pid_t host = -1;
    // The parent has closed its own write end, so a child that ends without writing makes read
    // return 0, and serving becomes false.
    const bool serving = ::read(told[0], &host, sizeof host) == sizeof host && host > 0;
    ::close(told[0]);
    // The host is a grandchild, so waitpid cannot watch it. The pidfd is opened before the child
    // is killed and keeps meaning this very process, even if its number is given to another one
    // later.
    const int hostEnd = serving ? static_cast<int>(::syscall(SYS_pidfd_open, host, 0)) : -1;
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    // Checked only after the child has been killed and reaped, so that a failure here leaves no
    // child behind.
    ASSERT_GE(hostEnd, 0) << "the host served";

    pollfd ended{hostEnd, POLLIN, 0};
    // A pidfd turns readable when its process ends: poll answers 1 then, and 0 when the patience
    // runs out. EXPECT rather than ASSERT lets the test go on to kill a host that did survive.
    EXPECT_EQ(::poll(&ended, 1, testsupport::kPatienceMs), 1) << "the host " << host << " outlives its test";
    ::syscall(SYS_pidfd_send_signal, hostEnd, SIGKILL, nullptr, 0);
    ::close(hostEnd);
}

// The test support starts a host with a list of headsets of the test's own: the host reads that one
// and says what is wrong with it, never the machine's list.
TEST(HostHeadsetsListTest, AHostStartedForATestReadsTheListInTheTestsFolder) {
    DriverHostProcess::Launch usb;
    usb.arguments = {"--usb"};
    for (const auto& [program, launch] : {std::pair{kSimulated, Simulated("1")}, std::pair{kHost, usb}}) {
        SCOPED_TRACE(program);
        testsupport::TemporaryFolder folder;
        const std::string list = folder.Path() + "/headsets";
        // A line the host cannot take as a headset, so that it has to complain and, in doing so,
        // name the list it read.
        std::ofstream(list) << "every headset\n";
        DriverHostProcess host(program, folder.Path(), launch);
        EXPECT_EQ(host.NamedHeadsetsPath(), list);
        // Where this machine has no USB, the shipped host ends once it has read the list.
        host.WaitUntilServing();
        const std::string log = host.Log();
        EXPECT_NE(log.find("ZyrUSBDriver: " + list + ": "), std::string::npos) << log;
        EXPECT_NE(log.find("; no device named there is served"), std::string::npos) << log;
        // No path under /etc/ may turn up anywhere in the log, which shows that the machine's list
        // was not the one named.
        EXPECT_EQ(log.find("/etc/"), std::string::npos) << log;
    }
}

// Runs the simulated host with its standard error in a file, asks it for the driver once, stops it,
// and answers what it wrote there.
std::string StandardErrorOfARun(const std::string& folder, bool journal) {
    const std::string path = folder + "/stderr";
    // The file has to exist before the host starts, because its device and inode go into the
    // host's environment.
    std::ofstream(path).close();
    struct stat info {};
    // EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    DriverHostProcess::Launch launch;
    launch.arguments = {"--simulate", "1"};
    launch.standardError = path;
    launch.quiet = false;
    // As systemd tells a service whose standard error is the journal: that stream's device and inode.
    if (journal)
        launch.environment = {"JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                              std::to_string(info.st_ino)};
    DriverHostProcess host(ZYRUSBDRIVER_SIM_PROGRAM, folder, launch);
    EXPECT_TRUE(host.WaitUntilServing()) << host.Log();
    // A client opens the driver and closes it again.
    SocketUserClientTransport transport(host.SocketPath());
    std::vector<ServiceObject> services;
    EXPECT_EQ(transport.GetMatchingServices(zyr::kDriverClassName, &services), kIOReturnSuccess);
    std::unique_ptr<UserConnection> connection;
    // With any other number of services the connection is skipped without a failure here; the
    // journal test then misses the lines about the claim and the release.
    if (services.size() == 1 &&
        transport.Open(services[0], zyr::kUserClientType, &connection) == kIOReturnSuccess) {
        EXPECT_EQ(connection->CallScalarMethod(zyr::kSelectorOpenUserClient), kIOReturnSuccess);
        // A PS read needs the headset's HCI interface: the host claims it for the client.
        zyr::MySampleStruct in{zyr::kRequestPSRead, 0};
        zyr::MySampleStruct out{};
        std::size_t outSize = sizeof out;
        // The result is not checked: the run is after the claim that the request causes, not the
        // answer to it.
        connection->CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, &out, &outSize);
        EXPECT_EQ(connection->CallScalarMethod(zyr::kSelectorCloseUserClient), kIOReturnSuccess);
        connection->Close();
    }
    // The host is stopped before the file is read, so that its last lines are in it.
    EXPECT_EQ(host.Stop(), 0);
    return ReadFile(path);
}

// A newline at the end adds no empty line, and empty text gives no lines. An empty line in between
// is kept, and fails the patterns of the tests below.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(HostProcessTest, TheJournalHearsOfAttachAndClaimWithTheirPriorityAndNoTimeOfTheHosts) {
    const auto lines = Lines(StandardErrorOfARun(folder_.Path(), true));
    // regex_match must cover the whole line, so one that starts with a time instead of a priority
    // fails. The digits are syslog levels, from 3 for errors to 6 for information.
    const std::regex event(R"(<[3-6]>ZyrUSBDriver(:| ::) .+)");
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, event)) << "not one event with its priority: " << line;
    const auto has = [&](const std::string& text) {
        // rfind with position 0 looks only at the start of the line, which makes this a test for a
        // prefix.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(text, 0) == 0; });
    };
    // These checks also catch an empty output, which the loop above would let pass. Attach, claim
    // and release come at level 6, while serving and stopping come at 5, a notice.
    EXPECT_TRUE(has("<6>ZyrUSBDriver: ZyrCorp_ZyrUSBDriver attached to IOService:/")) << lines.size();
    EXPECT_TRUE(has("<6>ZyrUSBDriver: claimed IOService:/"));
    EXPECT_TRUE(has("<6>ZyrUSBDriver: released IOService:/"));
    EXPECT_TRUE(has("<5>ZyrUSBDriver: serving 1 simulated headset(s) on "));
    EXPECT_TRUE(has("<5>ZyrUSBDriver: stopping"));
}

TEST_F(HostProcessTest, StandardErrorOfItsOwnGetsTheEventsWithTheirTime) {
    const auto lines = Lines(StandardErrorOfARun(folder_.Path(), false));
    // Without lines, both the loop and none_of below would succeed having checked nothing.
    ASSERT_FALSE(lines.empty());
    // The time runs to milliseconds and is followed by two spaces. A line with a priority such as
    // <6> in front does not match.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  ZyrUSBDriver(:| ::) .+)");
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Entering..") != std::string::npos;
    })) << "the driver's trace stays in the log file";
}

}  // namespace
