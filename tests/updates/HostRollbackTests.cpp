#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/system/PrivilegedRunner.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/updates/ZipBuilder.h"
#include "updates/helper/DriverFolder.h"
#include "updates/helper/DriverHelper.h"
#include "updates/helper/HostRestart.h"
#include "updates/helper/Sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ReadText;

// The driver host's unit run by the systemctl stand-in, as systemd runs it: the unit file of this tree,
// its start program, the packaged host and installed updates below a test root.
class HostRollbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        // The stand-in's settings in its own environment: this process's stays as it is.
        std::ofstream(systemctl_) << "#!/bin/sh\nFAKE_SYSTEMD_STATE=" << Quoted(state_.Path())
                                  << " FAKE_SYSTEMD_UNIT="
                                  << Quoted(CORVANE_SOURCE_DIR "/resources/linux/ZyrUSBDriver.service")
                                  << " FAKE_SYSTEMD_START=" << Quoted(CORVANE_DRIVER_START)
                                  << " FAKE_SYSTEMD_ROOT=" << Quoted(root_.Path()) << " exec "
                                  << Quoted(FAKE_SYSTEMCTL) << " \"$@\"\n";
        fs::permissions(systemctl_, fs::perms::owner_all);
        StartTimeOut(testsupport::kPatience);
        const fs::path packaged = DriverFolder::Below(root_.Path(), DriverFolder::kPackagedHost);
        fs::create_directories(packaged.parent_path());
        fs::copy_file(FAKE_HOST_READY, packaged);
        unit_.systemctl = systemctl_;
        unit_.name = DriverFolder::kHostUnit;
        // A start ends when the host says it is ready; only a host that never does waits these out.
        unit_.startLimit = 2 * testsupport::kPatience;
        // How long a host that said it was ready must stay up: the one that crashes does so at once.
        unit_.settle = 1000ms;
        // The stand-in is a sanitized program: on a busy machine its start and end alone can take seconds.
        unit_.queryLimit = testsupport::kPatience;
        std::string error;
        ASSERT_TRUE(HostRestart::RestartAndWait(unit_, error))
            << error << ReadText(state_.Path() + "/host.log");
    }
    void TearDown() override {
        platform::system::RunProgram(systemctl_, {"systemctl", "stop", DriverFolder::kHostUnit});
    }

    // A word the shell reads as it stands.
    static std::string Quoted(const std::string& word) {
        std::string quoted = "'";
        for (const char c : word)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // How long the unit may take to say it is ready before its start fails.
    void StartTimeOut(std::chrono::milliseconds limit) {
        std::ofstream(state_.Path() + "/start-timeout-ms") << limit.count() << "\n";
    }
    // The process id of the unit's main process; "0" when none runs.
    std::string MainPid() const {
        std::string pid;
        platform::system::RunProgram(
            systemctl_, {"systemctl", "show", "--property=MainPID", "--value", DriverFolder::kHostUnit},
            std::nullopt, &pid);
        return pid.substr(0, pid.find('\n'));
    }
    // The running host's command line; the start program execs a host under its own path.
    std::string CommandLine() const { return ReadText("/proc/" + MainPid() + "/cmdline"); }
    std::string Running() const {
        const std::string commandLine = CommandLine();
        return commandLine.substr(0, commandLine.find('\0'));
    }
    static std::string UpdateHost(const std::string& version) {
        return std::string(DriverFolder::kSystemFolder) + "/" + version + "/ZyrUSBDriver";
    }

    // `newStart` is the start time-out of the build installed; the host that runs again after it gets
    // the long one.
    int Install(const char* build, const std::string& version,
                std::chrono::milliseconds newStart = testsupport::kPatience) {
        const std::string path = sources_.Path() + "/" + version + ".zip";
        const auto bytes = updatestest::MakeZip(
            path, {{"ZyrUSBDriver/", "", 040755}, {"ZyrUSBDriver/ZyrUSBDriver", ReadText(build), 0100755}});
        const DriverHelper::Request request{path, "Zyr Generic driver", version,
                                            Sha256::Of(bytes.data(), bytes.size()), ::getuid()};
        return DriverHelper::Install(
            root_.Path(), ::geteuid(), request,
            [&](const std::string& host, std::string& error) {
                StartTimeOut(host.empty() ? std::chrono::milliseconds(testsupport::kPatience) : newStart);
                return HostRestart::RestartAndWait(unit_, error, host);
            },
            error_);
    }

    testsupport::TemporaryFolder root_;
    testsupport::TemporaryFolder state_;
    testsupport::TemporaryFolder sources_;
    // The systemctl stand-in with its settings, as the unit's restarts run it.
    const std::string systemctl_ = state_.Path() + "/systemctl";
    HostRestart::Unit unit_;
    std::string error_;
};

TEST_F(HostRollbackTest, ABuildThatComesUpIsStartedInPlaceOfThePackagedHost) {
    EXPECT_EQ(Running(), DriverFolder::kPackagedHost);
    ASSERT_EQ(Install(FAKE_HOST_READY, "3.0.0"), DriverHelper::kSucceeded) << error_;
    EXPECT_EQ(Running(), UpdateHost("3.0.0"));
    const std::string log = ReadText(state_.Path() + "/host.log");
    EXPECT_NE(log.find("starting the driver update 3.0.0"), std::string::npos) << log;
    // The unit's own arguments reach the host, and nothing of the test's root.
    const std::string commandLine = CommandLine();
    EXPECT_NE(commandLine.find(std::string("--socket") + '\0'), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find("--root"), std::string::npos) << commandLine;
}

TEST_F(HostRollbackTest, ABrokenBuildIsRolledBackToTheHostThatRanBefore) {
    ASSERT_EQ(Install(FAKE_HOST_READY, "3.0.0"), DriverHelper::kSucceeded) << error_;
    struct Case {
        const char* what;
        const char* build;
        std::chrono::milliseconds start;  // the start time-out it gets
    };
    const std::vector<Case> cases = {
        {"exits at start", FAKE_HOST_EXITS, testsupport::kPatience},
        // The one wait for time: a start that never ends but by its time-out.
        {"never reports ready", FAKE_HOST_SILENT, 1500ms},
        {"crashes once up", FAKE_HOST_CRASHES, testsupport::kPatience},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Install(c.build, "3.1.0", c.start), DriverHelper::kRestartFailed);
        EXPECT_NE(error_.find("the previous driver host runs again"), std::string::npos) << error_;
        EXPECT_EQ(DriverFolder::ReadCurrent(root_.Path())->version, "3.0.0");
        EXPECT_FALSE(fs::exists(DriverFolder::Path(root_.Path()) + "/3.1.0"));
        EXPECT_EQ(Running(), UpdateHost("3.0.0"));
    }
}

// The start program gives way to the packaged host when the update cannot be executed: the unit comes
// up, but not with the update, which is therefore no success.
TEST_F(HostRollbackTest, AnUpdateTheStartProgramCannotExecuteIsRolledBack) {
    const std::string notAProgram = sources_.Path() + "/not-a-program";
    std::ofstream(notAProgram) << "not a program\n";
    EXPECT_EQ(Install(notAProgram.c_str(), "3.0.0"), DriverHelper::kRestartFailed);
    EXPECT_NE(error_.find("not " + UpdateHost("3.0.0")), std::string::npos) << error_;
    EXPECT_FALSE(DriverFolder::ReadCurrent(root_.Path()));
    EXPECT_EQ(Running(), DriverFolder::kPackagedHost);
    const std::string log = ReadText(state_.Path() + "/host.log");
    EXPECT_NE(log.find("starting the packaged driver host"), std::string::npos) << log;
}

TEST_F(HostRollbackTest, ABrokenFirstUpdateLeavesThePackagedHostRunning) {
    EXPECT_EQ(Install(FAKE_HOST_EXITS, "3.0.0"), DriverHelper::kRestartFailed);
    EXPECT_FALSE(DriverFolder::ReadCurrent(root_.Path()));
    EXPECT_EQ(Running(), DriverFolder::kPackagedHost);
}

// As CTest ends a test at its time-out, or anybody kills it: the host it brought up goes with it.
TEST_F(HostRollbackTest, ATestKilledWhileItsHostRunsLeavesNoHost) {
    // A test of its own, that restarts the unit and then waits to be killed.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    std::vector<std::string> words = {"/bin/sh", "-c", "\"$0\" restart \"$1\" && echo up && exec sleep 600",
                                      systemctl_, DriverFolder::kHostUnit};
    auto argv = testsupport::ExecVector(words);
    const int out = told[1];
    const pid_t test = testsupport::SpawnTied(argv.data(), environ, [out] { return ::dup2(out, 1) == 1; });
    ::close(told[1]);
    ASSERT_GT(test, 0);
    char up[3] = {};
    const bool cameUp = ::read(told[0], up, sizeof up) == 3 && std::string(up, 3) == "up\n";
    ::close(told[0]);
    const std::string pid = MainPid();
    const int host = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    ASSERT_TRUE(cameUp);
    ASSERT_GE(host, 0) << "the host " << pid << " runs";

    pollfd ended{host, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, testsupport::kPatienceMs), 1) << "the host " << pid << " outlives its test";
    ::syscall(SYS_pidfd_send_signal, host, SIGKILL, nullptr, 0);
    ::close(host);
}

// After the restart, a unit whose main process cannot be read is not told as one that does not run.
TEST(HostRestartTest, AMainProcessThatCannotBeReadIsToldAsSuch) {
    struct Case {
        const char* show;  // what the stand-in's `show` does
        const char* told;
    };
    const Case cases[] = {
        {"echo 0", "the driver host is not running after its restart"},
        {"echo 'Failed to connect to bus' >&2; exit 1",
         "the driver host's main process could not be told: exited with status 1: Failed to connect to bus"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.show);
        testsupport::TemporaryFolder folder;
        HostRestart::Unit unit;
        unit.systemctl = folder.Path() + "/systemctl";
        unit.name = DriverFolder::kHostUnit;
        unit.settle = 0ms;
        std::ofstream(unit.systemctl) << "#!/bin/sh\n[ \"$1\" = restart ] && exit 0\n" << each.show << "\n";
        fs::permissions(unit.systemctl, fs::perms::owner_all);
        std::string error;
        EXPECT_FALSE(HostRestart::RestartAndWait(unit, error));
        EXPECT_EQ(error, each.told);
    }
}

}  // namespace
