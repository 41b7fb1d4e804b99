// The application's end, under the sanitizers with leak detection: ended by SIGTERM, by Ctrl-C (SIGINT)
// and by the menu's Quit, with and without a driver host and a service, while it starts, idle and in
// the middle of a catalogue read. It ends with status 0, leaves no sanitizer report (the report files
// are read: a report can break off when the process ends while it is written), no thread of its own
// still running when main returns and no process of its world behind. The application runs in the
// embedded world of scripts/run (corvane-updater-probe inside corvane-demo-world); the end in the
// middle of an update is tests/demo/ends-mid-update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/PropertyList.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using testsupport::Eventually;
using testsupport::ReadText;

namespace {

enum class Moment { Starting, Idle, Reading };
enum class How { Term, Interrupt, Quit };
enum class Host { None, Serving };
// What answers at the service's address: nothing listens there, the demo catalogue, or a listener that
// takes the connection and never answers (the catalogue read stays under way).
enum class Service { Refusing, Answering, Silent };

struct EndCase {
    const char* name;
    Moment moment;
    How how;
    Host host;
    Service service;
    // A detached thread asks the shared HTTP client for an address until the very end of the process.
    bool hammer = false;
};

void PrintTo(const EndCase& endCase, std::ostream* out) { *out << endCase.name; }

// A port on 127.0.0.1 that takes connections and never reads them or answers.
class SilentListener {
  public:
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 128) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        Stop();
        for (const int connection : connections_)
            ::close(connection);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }

    // Takes connections on a thread of its own from now on.
    void Serve() {
        accepting_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;  // Stop() shut the socket down
                std::lock_guard guard(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    std::size_t Connections() const {
        std::lock_guard guard(mutex_);
        return connections_.size();
    }
    // Lets go of the port; the connections it took stay open until it goes.
    void Stop() {
        if (socket_ < 0) return;
        ::shutdown(socket_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        ::close(socket_);
        socket_ = -1;
    }

  private:
    int socket_ = -1;
    int port_ = 0;
    std::thread accepting_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
};

// A port on 127.0.0.1 where nothing listens: bound for a moment, then let go.
int ClosedPort() {
    SilentListener taken;
    const int port = taken.Port();
    taken.Stop();
    return port;
}

// The sanitizer reports of the world's processes: files "asan.<pid>" and "ubsan.<pid>" in `folder`.
std::string Reports(const std::string& folder) {
    std::string reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("asan.", 0) == 0 || name.rfind("ubsan.", 0) == 0)
            reports += "--- " + name + "\n" + ReadText(entry.path()) + "\n";
    }
    return reports;
}

// Whether any process of session `session` is still there (one that ended but is not reaped counts as gone).
std::vector<std::string> ProcessesOfSession(pid_t session) {
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string stat = ReadText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, group = 0, sid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &sid) != 4)
            continue;
        if (sid == session && state != 'Z' && state != 'X') left.push_back(stat.substr(0, close + 1));
    }
    return left;
}

class ApplicationEndTest : public ::testing::TestWithParam<EndCase> {
  protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);  // its whole session
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string Output() const { return ReadText(folder_.Path() + "/world.out"); }

    // Starts the world with the probe inside, in a session of its own.
    void Start(const EndCase& endCase) {
        const std::string source = CORVANE_SOURCE_DIR;
        const std::string world = folder_.Path() + "/world";
        // The host serves a simulated headset shown to the USB stack through umockdev's preload.
        const bool preloaded = endCase.host == Host::Serving;
        std::vector<std::string> words;
        if (preloaded) words.emplace_back("umockdev-wrapper");
        for (const std::string& word :
             {std::string(CORVANE_DEMO_WORLD), std::string("--folder"), world, std::string("--fresh")})
            words.push_back(word);
        if (preloaded)
            for (const char* word : {"--headsets", "1", "--host", ZYRUSBDRIVER_PROGRAM})
                words.emplace_back(word);
        if (endCase.service == Service::Answering) {
            for (const std::string& word : {std::string("--service"), source + "/tests/demo/catalogue",
                                            std::string("--resources"), source + "/resources"})
                words.push_back(word);
        } else {
            const std::string config = folder_.Path() + "/Config.plist";
            fs::copy_file(source + "/resources/Config.plist", config);
            const int port = endCase.service == Service::Silent ? service_.Port() : ClosedPort();
            ASSERT_TRUE(platform::store::SetPropertyListValue(config, "ServerAddress",
                                                              "https://127.0.0.1:" + std::to_string(port)));
            words.push_back("--user-config");
            words.push_back(config);
        }
        words.push_back("--");
        words.push_back(CORVANE_UPDATER_PROBE);
        words.push_back("--idle");
        words.push_back("--say-shown");
        words.push_back("--quit-on-file");
        words.push_back(QuitFile());
        if (endCase.moment == Moment::Starting) {
            words.push_back("--raise-while-starting");
            words.push_back(endCase.how == How::Term ? "TERM" : "INT");
        }
        if (endCase.hammer) {
            words.push_back("--hammer");
            words.push_back("https://127.0.0.1:" + std::to_string(hammered_.Port()) + "/hammer");
        }

        std::vector<std::string> environment;
        for (auto& entry : testsupport::InheritedEnvironment())
            if (entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("UBSAN_OPTIONS=", 0) != 0 &&
                entry.rfind("ZYRUSBDRIVER_SOCKET=", 0) != 0)
                environment.push_back(std::move(entry));
        const auto from = [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
        };
        environment.push_back("CORVANE_RESOURCES=" + source + "/resources");
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        // Where no host is started, none of the machine's answers either.
        environment.push_back("ZYRUSBDRIVER_SOCKET=" + folder_.Path() + "/no-host.sock");
        // Reports into files of their own, but under umockdev's preload, where a log file kills the
        // process as the sanitizer starts: there they stay in the output, which is read for them too.
        environment.push_back("ASAN_OPTIONS=" + from("ASAN_OPTIONS") +
                              "detect_leaks=1:verify_asan_link_order=0" +
                              (preloaded ? "" : ":log_path=" + folder_.Path() + "/asan"));
        environment.push_back("UBSAN_OPTIONS=" + from("UBSAN_OPTIONS") + "log_path=" + folder_.Path() +
                              "/ubsan");

        auto argv = testsupport::ExecVector(words);
        auto envp = testsupport::ExecVector(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = folder_.Path() + "/world.out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << "cannot start the world";
    }

    std::string QuitFile() const { return folder_.Path() + "/quit"; }
    // The application's standard error, which it keeps beside its log.
    std::string ConsoleLog() const {
        return folder_.Path() + "/world/data/Corvane/Corvane Updater/log/console.log";
    }

    // The application's pid, once its main window is on the screen.
    std::optional<pid_t> WaitShown() {
        static const std::regex shown("(^|\n)shown ([0-9]+)\n");
        std::smatch found;
        std::string output;
        const bool seen = Eventually([&] {
            output = Output();
            return std::regex_search(output, found, shown) || WorldEnded();
        });
        if (!seen || found.empty()) return std::nullopt;
        return static_cast<pid_t>(std::stol(found[2]));
    }

    bool WorldEnded() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        return true;
    }

    testsupport::TemporaryFolder folder_;
    SilentListener service_;
    SilentListener hammered_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST_P(ApplicationEndTest, EndsWithStatusZeroAndLeavesNothingBehind) {
    const EndCase& endCase = GetParam();
    ASSERT_GT(service_.Port(), 0);
    ASSERT_GT(hammered_.Port(), 0);
    service_.Serve();
    hammered_.Serve();
    ASSERT_NO_FATAL_FAILURE(Start(endCase));

    if (endCase.moment != Moment::Starting) {
        const auto application = WaitShown();
        ASSERT_TRUE(application) << "the main window never showed:\n" << Output() << Reports(folder_.Path());
        // The catalogue read is under way once the service took its connection.
        if (endCase.moment == Moment::Reading) {
            ASSERT_TRUE(Eventually([&] { return service_.Connections() > 0; })) << Output();
        }
        switch (endCase.how) {
            case How::Term:
                ::kill(*application, SIGTERM);
                break;
            case How::Interrupt:
                ::kill(*application, SIGINT);
                break;
            case How::Quit:
                std::ofstream(QuitFile()) << "quit\n";
                break;
        }
    }
    const bool ended = Eventually([&] { return WorldEnded(); });
    ASSERT_TRUE(ended) << "the application still runs " << testsupport::kPatience.count()
                       << " s after it was told to end:\n"
                       << Output();
    const pid_t session = pid_;
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0)
        << "exit status " << (WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_)) << ":\n"
        << Output();
    EXPECT_EQ(Reports(folder_.Path()), "");
    static const std::regex report("Sanitizer|runtime error");
    EXPECT_FALSE(std::regex_search(Output(), report)) << Output();
    // main returned with no thread of the application's own still running; or, on a machine too loaded
    // for the work to stop within the end's wait, the process ended without exit's destructors.
    static const std::regex threads("(^|\n)threads left ([0-9]+)\n");
    std::smatch found;
    const std::string output = Output();
    if (std::regex_search(output, found, threads)) {
        EXPECT_EQ(found[2].str(), "1") << "threads of the application still ran when main returned:\n"
                                       << output;
    } else {
        EXPECT_NE((output + ReadText(ConsoleLog())).find("the process ends without exit's destructors"),
                  std::string::npos)
            << "main never returned, and the application did not say why:\n"
            << output << ReadText(ConsoleLog());
    }
    const auto left = ProcessesOfSession(session);
    EXPECT_TRUE(left.empty()) << "processes of the world outlive it: " << ::testing::PrintToString(left);
    if (!left.empty()) ::kill(-session, SIGKILL);
}

// Every way to end at every moment, with and without host and service; the case first: no host
// and a service that takes the connection and never answers, with the HTTP client asked for more while
// main returns.
const EndCase kCases[] = {
    {"TermWhileReadingWithoutHost", Moment::Reading, How::Term, Host::None, Service::Silent, true},
    {"InterruptWhileReadingWithHost", Moment::Reading, How::Interrupt, Host::Serving, Service::Silent, true},
    {"QuitWhileReadingWithoutHost", Moment::Reading, How::Quit, Host::None, Service::Silent, true},
    {"TermWhileStartingWithoutHostOrService", Moment::Starting, How::Term, Host::None, Service::Refusing},
    {"InterruptWhileStartingWithHostAndService", Moment::Starting, How::Interrupt, Host::Serving,
     Service::Answering},
    {"TermIdleWithHostAndService", Moment::Idle, How::Term, Host::Serving, Service::Answering, true},
    {"InterruptIdleWithoutHostOrService", Moment::Idle, How::Interrupt, Host::None, Service::Refusing},
    {"QuitIdleWithHostWithoutService", Moment::Idle, How::Quit, Host::Serving, Service::Refusing},
    {"QuitIdleWithServiceWithoutHost", Moment::Idle, How::Quit, Host::None, Service::Answering, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, ApplicationEndTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
