#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/dispatch/Jobs.h"
#include "platform/system/PrivilegedRunner.h"
#include "tests/support/TestEnvironment.h"

namespace {

using platform::system::RunProgram;

TEST(PrivilegedRunnerTest, ArgumentsReachTheProgramAsTheyStandWithoutAShell) {
    testsupport::TemporaryFolder folder;
    const std::string marker = folder.Path() + "/marker";
    // Through a shell this would run "touch"; as one argument it is only a file name ls cannot find.
    const auto result = RunProgram("/bin/ls", {"ls", folder.Path() + "/none; touch " + marker});
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.errorInfo.at("output").find("none; touch"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker));

    EXPECT_TRUE(RunProgram("/bin/true", {"true"}).succeeded);
    const auto failed = RunProgram("/bin/false", {"false"});
    EXPECT_FALSE(failed.succeeded);
    EXPECT_EQ(failed.errorInfo.at("exitStatus"), "1");
}

TEST(PrivilegedRunnerTest, OnlyAnAbsoluteProgramThatExistsRuns) {
    for (const char* program : {"true", "bin/true", "", "/nonexistent/program"}) {
        const auto result = RunProgram(program, {"x"});
        EXPECT_FALSE(result.succeeded) << program;
        EXPECT_EQ(result.exitStatus, -1) << program;
        EXPECT_FALSE(result.errorInfo.at("message").empty()) << program;
    }
}

TEST(PrivilegedRunnerTest, AProgramStillRunningAtItsLimitIsStoppedAndHasFailed) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunProgram("/bin/sleep", {"sleep", "30"}, std::chrono::milliseconds(200));
    EXPECT_FALSE(result.succeeded);
    EXPECT_NE(result.errorInfo.at("message").find("did not end within 200 ms"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    std::string output;
    EXPECT_TRUE(RunProgram("/bin/echo", {"echo", "ready"}, std::chrono::seconds(10), &output).succeeded);
    EXPECT_EQ(output, "ready\n");
}

TEST(PrivilegedRunnerTest, TheFakeRecordsEveryRunAndAnswersOrRunsItsStandIn) {
    platform::system::FakePrivilegedRunner fake;
    EXPECT_TRUE(fake.Run("/usr/libexec/tool", {"a", "b"}).succeeded);
    fake.AnswerWith({false, 126, {{"message", "authorisation dismissed"}}});
    EXPECT_EQ(fake.Run("/usr/libexec/tool", {"c"}).exitStatus, 126);
    fake.RunDirectly("/bin/false", {"--first"});
    std::vector<std::string> prompted;
    fake.AfterPrompt([&](const auto& call) { prompted = call.arguments; });
    EXPECT_EQ(fake.Run("/usr/libexec/tool", {"d"}).exitStatus, 1);
    EXPECT_EQ(prompted, std::vector<std::string>{"d"});
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].program, "/usr/libexec/tool");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"d"}))
        << "the stand-in's own arguments are not recorded";
}

// The program's end while a privileged run waits for its prompt's answer: the run's child is ended (one
// that ignores SIGTERM, as a program may, by SIGKILL) and reaped, the run returns as failed, and no run
// starts after it.
TEST(PrivilegedRunnerTest, TheProgramsEndEndsTheRunsUnderWayAndStartsNoMore) {
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "ends on SIGTERM");
        testsupport::TemporaryFolder folder;
        const std::string prompt = folder.Path() + "/prompt";
        const std::string said = folder.Path() + "/pid";
        std::ofstream(prompt) << "#!/bin/sh\n"
                              << (ignoresTerm ? "trap '' TERM\n" : "")
                              << "echo $$ > \"$1.part\" && mv \"$1.part\" \"$1\"\nexec sleep 600\n";
        std::filesystem::permissions(prompt, std::filesystem::perms::owner_all);
        platform::system::FakePrivilegedRunner runner;
        runner.RunDirectly(prompt, {said});

        auto run =
            std::async(std::launch::async, [&] { return runner.Run("/usr/libexec/tool", {"restart"}); });
        ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(said); }));
        pid_t pid = 0;
        std::ifstream(said) >> pid;
        ASSERT_GT(pid, 0);

        platform::RequestShutdown();
        EXPECT_TRUE(platform::system::EndPrivilegedRuns(std::chrono::seconds(3)));
        EXPECT_EQ(::kill(pid, 0), -1) << "the run's child is still there, or was not reaped";
        EXPECT_EQ(errno, ESRCH);
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto ended = run.get();
        EXPECT_FALSE(ended.succeeded);
        EXPECT_EQ(ended.errorInfo.at("message"), "ended: the program ends");

        std::filesystem::remove(said);
        const auto later = runner.Run("/usr/libexec/tool", {"install"});
        EXPECT_FALSE(later.succeeded);
        EXPECT_FALSE(std::filesystem::exists(said)) << "a run started once the end began";
        platform::ResetShutdownForTesting();
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
}

// The application blocks SIGTERM, SIGINT and SIGHUP on every thread (it takes them from a signal file):
// a program it starts, privileged or not, begins with no signal blocked and none ignored, so that the end's
// SIGTERM ends it as it would end any program.
TEST(PrivilegedRunnerTest, AProgramStartsWithNoSignalBlockedOrIgnored) {
    testsupport::TemporaryFolder folder;
    const std::string status = folder.Path() + "/status";
    // What the started program itself has: the shell hands both on to the program it becomes.
    const std::string script = "exec cat /proc/self/status > \"$0\"";
    const auto startedWith = [&](const std::string& what) {
        std::ifstream file(status);
        std::string line;
        while (std::getline(file, line))
            if (line.rfind(what + ":", 0) == 0) return line.substr(what.size() + 1);
        return std::string("(none)");
    };
    // None of the signals a program may use: the C library's own (above 31, below SIGRTMIN), which its
    // spawn keeps ignored in every child until the program's C library takes them, are not this one's.
    const auto none = [](const std::string& mask) {
        std::uint64_t bits = 0;
        try {
            bits = std::stoull(mask, nullptr, 16);
        } catch (const std::exception&) {
            return false;
        }
        for (int number = 32; number < SIGRTMIN; ++number)
            bits &= ~(std::uint64_t{1} << (number - 1));
        return bits == 0;
    };

    const auto blocked =
        std::async(std::launch::async, [&] {
            sigset_t terminating;
            sigemptyset(&terminating);
            for (const int number : {SIGTERM, SIGINT, SIGHUP})
                sigaddset(&terminating, number);
            pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            struct sigaction before {};
            sigaction(SIGUSR2, &ignore, &before);
            platform::system::FakePrivilegedRunner runner;
            runner.RunDirectly("/bin/sh", {"-c", script});
            const auto privileged = runner.Run("/usr/libexec/tool", {status});
            const auto privilegedBlocked = startedWith("SigBlk");
            const auto privilegedIgnored = startedWith("SigIgn");
            std::filesystem::remove(status);
            const auto plain = RunProgram("/bin/sh", {"sh", "-c", script, status}, std::chrono::seconds(30));
            sigaction(SIGUSR2, &before, nullptr);
            EXPECT_TRUE(privileged.succeeded);
            EXPECT_TRUE(plain.succeeded);
            return std::vector<std::string>{privilegedBlocked, privilegedIgnored, startedWith("SigBlk"),
                                            startedWith("SigIgn")};
        }).get();
    EXPECT_TRUE(none(blocked[0])) << "a privileged run's program starts with signals blocked: " << blocked[0];
    EXPECT_TRUE(none(blocked[1])) << "a privileged run's program starts with signals ignored: " << blocked[1];
    EXPECT_TRUE(none(blocked[2])) << "a program starts with signals blocked: " << blocked[2];
    EXPECT_TRUE(none(blocked[3])) << "a program starts with signals ignored: " << blocked[3];
}

}  // namespace
