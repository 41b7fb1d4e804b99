// The application's end in the middle of a firmware update: from SIGTERM to the moment its process has
// ended, in the embedded world of scripts/run (a simulated headset with a real headset's latencies
// shown to the USB stacks through umockdev, the driver host serving it, the demo catalogue). The world
// runs corvane-updater-probe, which starts the update of the world's headset and says when blocks are
// being written. The goal is an end within 2 s; `longest_s` is the slowest of the runs.
//
// Each run starts a world of its own (several seconds before the update is under way); only the end
// is timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 2.0;

// Waits until process `pid` (not a child of ours) has ended, told by the kernel through a pidfd
// opened before the signal; false when it still runs after `patience` or cannot be watched.
bool Ends(int pidfd, std::chrono::milliseconds patience) {
    pollfd watched{.fd = pidfd, .events = POLLIN, .revents = 0};
    return ::poll(&watched, 1, static_cast<int>(patience.count())) == 1;
}

// One embedded world with the probe inside, its standard output read line by line.
class World {
  public:
    explicit World(const std::string& folder) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        const std::string source = CORVANE_SOURCE_DIR;
        std::vector<std::string> words = {"umockdev-wrapper",
                                          CORVANE_DEMO_WORLD,
                                          "--folder",
                                          folder + "/world",
                                          "--fresh",
                                          "--headsets",
                                          "1",
                                          "--host",
                                          ZYRUSBDRIVER_PROGRAM,
                                          "--service",
                                          source + "/tests/demo/catalogue",
                                          "--resources",
                                          source + "/resources",
                                          "--",
                                          CORVANE_UPDATER_PROBE};
        std::vector<std::string> environment = testsupport::InheritedEnvironment();
        environment.push_back("CORVANE_RESOURCES=" + source + "/resources");
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        // A sanitized build under the preload.
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                              "verify_asan_link_order=0");
        auto argv = testsupport::ExecVector(words);
        auto envp = testsupport::ExecVector(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        output_ = ::fdopen(pipe[0], "r");
    }
    ~World() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait();
        }
        if (output_) std::fclose(output_);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The application's process once the update is under way; none when the world ended first.
    std::optional<pid_t> UpdateUnderWay() {
        if (pid_ < 0 || !output_) return std::nullopt;
        char* line = nullptr;
        std::size_t size = 0;
        std::optional<pid_t> app;
        while (!app && ::getline(&line, &size, output_) >= 0) {
            int pid = 0;
            if (std::sscanf(line, "update under way %d", &pid) == 1) app = pid;
        }
        std::free(line);
        return app;
    }

    // The world's exit status (as waitpid gives it), once it has ended.
    int Wait() {
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    std::FILE* output_ = nullptr;
};

void BM_EndMidUpdate(benchmark::State& state) {
    double longest = 0;
    for (auto _ : state) {
        testsupport::TemporaryFolder folder;
        World world(folder.Path());
        const auto app = world.UpdateUnderWay();
        if (!app) {
            state.SkipWithError("the update did not begin");
            return;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *app, 0));
        if (pidfd < 0) {
            state.SkipWithError("the application cannot be watched");
            return;
        }
        const auto signalled = Clock::now();
        ::kill(*app, SIGTERM);
        const bool ended = Ends(pidfd, testsupport::kPatience);
        const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
        ::close(pidfd);
        if (!ended) {
            state.SkipWithError("the application did not end");
            return;
        }
        const int status = world.Wait();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the application did not end with status 0");
            return;
        }
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds);
    }
    state.counters["longest_s"] = longest;
    state.counters["goal_s"] = kGoalSeconds;
}
BENCHMARK(BM_EndMidUpdate)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
