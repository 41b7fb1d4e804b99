// The application's end, under the sanitizers with leak detection: ended by SIGTERM, by Ctrl-C (SIGINT),
// by a closed terminal (SIGHUP), by the menu's Quit and by its X display going away (Qt calls exit(1)),
// with and without a driver host and a service, while it starts, idle and in the middle of a catalogue
// read. The end must be the orderly one: the tests give it all the time a loaded machine takes
// (CORVANE_END_BUDGET_MS), and it ends with Qt's status or 0, no thread of its own still running once the
// end is over ("threads left 1"), the leak checker's look, no sanitizer report (the report files are
// read: a report can break off when the process ends while it is written) and no process of its world
// behind. The end that runs out of time is tested on its own, with work that never stops. The
// application runs in the embedded world of scripts/run (corvane-updater-probe inside
// corvane-demo-world); the end in the middle of an update is tests/demo/ends-mid-update. A library's
// exit(1) while the application starts, before its event loop runs, takes the same end; one on another
// thread, at start and mid-update, is handed to the main thread. A forked child's exit() ends the child
// alone. An update cut in the middle of the image by the application's end is finished from its next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/store/PropertyList.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;
using testsupport::Eventually;
using testsupport::ReadText;
using testsupport::SilentListener;

namespace {

enum class Moment { Starting, Idle, Reading };
// LibraryExit: exit(1), as Qt calls it when its display goes away, while the application starts.
enum class How { Term, Interrupt, HangUp, Quit, DisplayGone, LibraryExit };
// Silent: three headsets, and a listener on the host's socket that takes every connection and never
// answers, as a host that hangs: the looks at it are under way, and ended with the application.
enum class Host { None, Serving, Silent };
// Where the windows show: nowhere (Qt's offscreen platform), or an X server of the test's own, with no
// D-Bus session bus, as on a desktop that has none.
enum class Display { Offscreen, X };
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
    Display display = Display::Offscreen;
};

void PrintTo(const EndCase& endCase, std::ostream* out) { *out << endCase.name; }

// Starts `words` in a session of its own with its output into `out` (and its standard input from `input`,
// when given). It is told to end (`ending`) when the test's process ends, however that ends: CTest's
// time-out kills the test.
pid_t StartInSession(std::vector<std::string> words, std::vector<std::string> environment, int ending,
                     const std::string& out = "/dev/null", int keep = -1, int input = -1) {
    auto argv = testsupport::ExecVector(words);
    auto envp = testsupport::ExecVector(environment);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, ending);
        if (::getppid() != parent) ::_exit(127);
        ::setsid();
        ::dup2(output, 1);
        ::dup2(output, 2);
        if (input >= 0) ::dup2(input, 0);
        if (keep >= 0) ::fcntl(keep, F_SETFD, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    return pid;
}

// An X server of the test's own (Xvfb), on the first free display.
class XServer {
  public:
    XServer() {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        pid_ = StartInSession({"Xvfb", "-displayfd", std::to_string(pipe[1]), "-nolisten", "tcp", "-screen",
                               "0", "1024x768x24"},
                              testsupport::InheritedEnvironment(), SIGKILL, "/dev/null", pipe[1]);
        ::close(pipe[1]);
        std::string number;
        char c = 0;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipe[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() { Kill(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Empty when it did not start.
    const std::string& Name() const { return display_; }
    // Goes away, as the display's server does at a logout.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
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

// The world with the probe inside, in a session of its own, and what it says and leaves behind.
class WorldTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);  // its whole session
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string Output() const { return ReadText(folder_.Path() + "/world.out"); }

    // Starts `words`, the world with the probe inside, in a session of its own: `preloaded`, under
    // umockdev's preload; `orderly`, the end is given all the time it takes; `input`, its standard input.
    void Launch(const std::vector<std::string>& words, bool preloaded, Display display, bool orderly,
                int input = -1) {
        const std::string source = CORVANE_SOURCE_DIR;
        std::vector<std::string> environment;
        const auto ours = [](const std::string& entry) {
            for (const char* name :
                 {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "ZYRUSBDRIVER_SOCKET=",
                  "QT_QPA_PLATFORM=", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "CORVANE_END_BUDGET_MS="})
                if (entry.rfind(name, 0) == 0) return true;
            return false;
        };
        for (auto& entry : testsupport::InheritedEnvironment())
            if (!ours(entry)) environment.push_back(std::move(entry));
        const auto from = [](const char* name) {
            const char* value = std::getenv(name);
            return value != nullptr && *value != '\0' ? std::string(value) + ":" : std::string();
        };
        // The application finds its resources beside itself, as installed.
        if (display == Display::X) {
            xServer_ = std::make_unique<XServer>();
            ASSERT_FALSE(xServer_->Name().empty()) << "Xvfb did not start";
            environment.push_back("QT_QPA_PLATFORM=xcb");
            environment.push_back("DISPLAY=" + xServer_->Name());
        } else {
            environment.push_back("QT_QPA_PLATFORM=offscreen");
        }
        if (orderly)
            environment.push_back("CORVANE_END_BUDGET_MS=" + std::to_string(testsupport::kPatienceMs));
        else if (endBudgetMs_)
            environment.push_back("CORVANE_END_BUDGET_MS=" + std::to_string(*endBudgetMs_));
        // Where no host is started, none of the machine's answers either.
        environment.push_back("ZYRUSBDRIVER_SOCKET=" + folder_.Path() + "/no-host.sock");
        // Reports into files of their own, but under umockdev's preload, where a log file kills the
        // process as the sanitizer starts: there they stay in the output, which is read for them too.
        environment.push_back("ASAN_OPTIONS=" + from("ASAN_OPTIONS") +
                              "detect_leaks=1:verify_asan_link_order=0" +
                              (preloaded ? "" : ":log_path=" + folder_.Path() + "/asan"));
        environment.push_back("UBSAN_OPTIONS=" + from("UBSAN_OPTIONS") +
                              (preloaded ? "" : "log_path=" + folder_.Path() + "/ubsan"));
        // What the system's libraries keep to the end is theirs (a desktop without a session bus).
        environment.push_back("LSAN_OPTIONS=" + from("LSAN_OPTIONS") + "suppressions=" + source +
                              "/scripts/lsan-suppressions.txt:print_suppressions=0");

        // The world is told to end with the test, and ends its application with it.
        pid_ = StartInSession(words, environment, SIGTERM, folder_.Path() + "/world.out", -1, input);
        ASSERT_GT(pid_, 0) << "cannot start the world";
    }

    // Starts the world with the probe inside (`probe`, its options), in a session of its own: the host
    // serving a simulated headset or none; the demo catalogue, or at `servicePort` nothing or a listener
    // that never answers. `orderly`: the end is given all the time it takes.
    void StartWorld(Host host, Service service, int servicePort, Display display,
                    const std::vector<std::string>& probe, bool orderly) {
        const std::string source = CORVANE_SOURCE_DIR;
        const std::string world = folder_.Path() + "/world";
        // The host serves a simulated headset shown to the USB stack through umockdev's preload.
        const bool preloaded = host != Host::None;
        std::vector<std::string> words;
        if (preloaded) words.emplace_back("umockdev-wrapper");
        for (const std::string& word :
             {std::string(CORVANE_DEMO_WORLD), std::string("--folder"), world, std::string("--fresh")})
            words.push_back(word);
        if (host == Host::Serving)
            for (const char* word : {"--headsets", "1", "--host", ZYRUSBDRIVER_PROGRAM})
                words.emplace_back(word);
        if (host == Host::Silent)
            for (const char* word : {"--headsets", "3", "--silent-host"})
                words.emplace_back(word);
        if (service == Service::Answering) {
            for (const std::string& word : {std::string("--service"), source + "/tests/demo/catalogue",
                                            std::string("--resources"), source + "/resources"})
                words.push_back(word);
        } else {
            const std::string config = folder_.Path() + "/Config.plist";
            fs::copy_file(source + "/resources/Config.plist", config);
            const int port = service == Service::Silent ? servicePort : ClosedPort();
            ASSERT_TRUE(platform::store::SetPropertyListValue(config, "ServerAddress",
                                                              "https://127.0.0.1:" + std::to_string(port)));
            words.push_back("--user-config");
            words.push_back(config);
        }
        words.push_back("--");
        words.push_back(CORVANE_UPDATER_PROBE);
        words.insert(words.end(), probe.begin(), probe.end());
        Launch(words, preloaded, display, orderly);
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

    // What its end leaves behind, once it has ended: the reports of the sanitizers, the processes of its
    // session (which are then ended).
    void ExpectNothingLeftBehind(pid_t session) {
        EXPECT_EQ(Reports(folder_.Path()), "");
        static const std::regex report("Sanitizer|runtime error");
        const std::string said = Output() + ReadText(ConsoleLog());
        EXPECT_FALSE(std::regex_search(said, report)) << said;
        // The sanitizers' symbolizer, which the leak checker's look starts to read the stacks it matches
        // against the suppressions, leaves once the process it served has gone and its input closed; a
        // busy machine may not have run it yet. Nothing else is waited for.
        const auto symbolizer = [](const std::string& process) {
            return process.find("(llvm-symbolizer)") != std::string::npos;
        };
        std::vector<std::string> left;
        Eventually([&] {
            left = ProcessesOfSession(session);
            return !std::all_of(left.begin(), left.end(), symbolizer) || left.empty();
        });
        EXPECT_TRUE(left.empty()) << "processes of the world outlive it: " << ::testing::PrintToString(left);
        if (!left.empty()) ::kill(-session, SIGKILL);
    }

    // The orderly end: no thread of the application's own still ran once it was over, and the leak
    // checker had its look (at exit, or before the process left a library's exit()).
    void ExpectTheOrderlyEnd() {
        static const std::regex threads("(^|\n)threads left ([0-9]+)\n");
        std::smatch found;
        const std::string output = Output();
        const bool orderly = std::regex_search(output, found, threads);
        EXPECT_TRUE(orderly) << "the end was not the orderly one:\n" << output << ReadText(ConsoleLog());
        if (orderly) {
            EXPECT_EQ(found[2].str(), "1") << "threads of the application still ran after the end:\n"
                                           << output;
        }
    }

    // Waits for the world to end; its session, once it has.
    std::optional<pid_t> WaitEnded() {
        // The end may take all the time the tests give it, and the world's own after it.
        if (!Eventually([&] { return WorldEnded(); }, 2 * testsupport::kPatience)) return std::nullopt;
        const pid_t session = pid_;
        pid_ = -1;
        return session;
    }

    // The groups of the first match of `pattern` in what the world says after its line `after` (from the
    // start when empty), once it is there; none when the world ends first or it never comes.
    std::optional<std::vector<std::string>> WaitSaid(
        const std::regex& pattern, const std::string& after = "",
        std::chrono::milliseconds guard = testsupport::kPatience) {
        std::optional<std::vector<std::string>> said;
        const auto look = [&] {
            const std::string output = Output();
            const auto from = after.empty() ? 0 : output.find("embedded world: " + after + "\n");
            std::smatch found;
            if (from == std::string::npos ||
                !std::regex_search(output.cbegin() + from, output.cend(), found, pattern))
                return false;
            said.emplace();
            for (const auto& group : found)
                said->push_back(group.str());
            return true;
        };
        Eventually([&] { return look() || WorldEnded(); }, guard);
        if (!said) look();  // said just before the world ended
        return said;
    }

    static std::string StatusText(int status) {
        return "exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }

    testsupport::TemporaryFolder folder_;
    std::unique_ptr<XServer> xServer_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    // The budget of an end that is not the orderly one; the application's own when unset.
    std::optional<int> endBudgetMs_;
};

class ApplicationEndTest : public WorldTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    // Starts the world with the probe inside, in a session of its own. `orderly`: the end is given all the
    // time it takes.
    void Start(const EndCase& endCase, const std::vector<std::string>& probeOptions = {},
               bool orderly = true) {
        std::vector<std::string> probe{"--idle", "--say-shown", "--quit-on-file", QuitFile()};
        if (endCase.how == How::LibraryExit) {
            probe.push_back("--exit-while-starting");
            probe.push_back("1");
        } else if (endCase.moment == Moment::Starting) {
            probe.push_back("--raise-while-starting");
            probe.push_back(endCase.how == How::Term ? "TERM" : endCase.how == How::HangUp ? "HUP" : "INT");
        }
        if (endCase.hammer) {
            probe.push_back("--hammer");
            probe.push_back("https://127.0.0.1:" + std::to_string(hammered_.Port()) + "/hammer");
        }
        probe.insert(probe.end(), probeOptions.begin(), probeOptions.end());
        StartWorld(endCase.host, endCase.service, service_.Port(), endCase.display, probe, orderly);
    }

    SilentListener service_;
    SilentListener hammered_;
};

TEST_P(ApplicationEndTest, EndsInOrderAndLeavesNothingBehind) {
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
            case How::HangUp:
                ::kill(*application, SIGHUP);
                break;
            case How::Quit:
                std::ofstream(QuitFile()) << "quit\n";
                break;
            case How::DisplayGone:
                xServer_->Kill();
                break;
            case How::LibraryExit:
                break;  // called while it starts
        }
    }
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after it was told to end:\n" << Output();
    // Qt says so when its display went away.
    const int expected = endCase.how == How::DisplayGone || endCase.how == How::LibraryExit ? 1 : 0;
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == expected)
        << StatusText(*status_) << ", " << expected << " expected:\n"
        << Output() << ReadText(ConsoleLog());
    ExpectTheOrderlyEnd();
    ExpectNothingLeftBehind(*session);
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
    {"HangUpIdleWithHostAndService", Moment::Idle, How::HangUp, Host::Serving, Service::Answering},
    {"HangUpWhileStartingWithoutHostOrService", Moment::Starting, How::HangUp, Host::None, Service::Refusing},
    // The X server goes (a logout) while a catalogue read waits for a slow service.
    {"DisplayGoneWhileReadingWithHost", Moment::Reading, How::DisplayGone, Host::Serving, Service::Silent,
     true, Display::X},
    // A library's exit() while the application starts, with a catalogue read under way: the guard that
    // takes it to the end is there from the first thread on.
    {"ALibrarysExitWhileStartingWithHost", Moment::Starting, How::LibraryExit, Host::Serving,
     Service::Silent},
    // A desktop without a D-Bus session bus: what the system's libraries keep to the end is theirs.
    {"QuitIdleOnAnXDisplayWithoutSessionBus", Moment::Idle, How::Quit, Host::None, Service::Answering, false,
     Display::X},
    // Headsets arrive at a host that does not answer: their looks and decisions end with the application.
    {"QuitIdleWithHeadsetsAtASilentHost", Moment::Idle, How::Quit, Host::Silent, Service::Answering},
};

// The end that runs out of time: work that never stops holds the queues, and the process ends with the
// status it was given, without exit's destructors, saying why; nothing else of its world is left.
TEST_F(ApplicationEndTest, WorkThatNeverStopsEndsTheProcessWithoutExitsDestructors) {
    const EndCase endCase{"", Moment::Idle, How::Quit, Host::None, Service::Refusing};
    ASSERT_NO_FATAL_FAILURE(Start(endCase, {"--stuck-work"}, false));
    const auto application = WaitShown();
    ASSERT_TRUE(application) << "the main window never showed:\n" << Output() << Reports(folder_.Path());
    std::ofstream(QuitFile()) << "quit\n";
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after it was told to end:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    const std::string said = Output() + ReadText(ConsoleLog());
    // The queues among what still ran: on a busy machine the application's own budget may also have run
    // out before another part had ended (the HTTP client's worker not run in time to leave).
    static const std::regex cut(
        "work still ran at the end of the wait \\(([^)]*)\\): the process ends without exit's destructors");
    std::smatch named;
    ASSERT_TRUE(std::regex_search(said, named, cut)) << said;
    EXPECT_NE(named[1].str().find("the queues"), std::string::npos) << said;
    EXPECT_EQ(Output().find("threads left"), std::string::npos) << "main returned with work still running";
    ExpectNothingLeftBehind(*session);
}

INSTANTIATE_TEST_SUITE_P(Ends, ApplicationEndTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A library's exit() on a thread other than the main one, while the application starts (inside the
// catalogue read, on the HTTP client's worker; on a thread of the pool before the event loop runs), once
// its window is shown, and in the middle of an update (on the thread sending to the driver host): exit's
// handlers do not run under the main thread, which takes the end once, with exit's status; the end cannot
// wait for the thread held in exit, so it is given a budget short of the orderly one and is cut where it
// waits for it. No sanitizer report, nothing of the world left.
struct LibraryExitCase {
    const char* name;
    const char* where;  // as the probe's --library-exit names it
    Host host;
    Service service;
};

void PrintTo(const LibraryExitCase& exitCase, std::ostream* out) { *out << exitCase.name; }

class LibraryExitTest : public WorldTest, public ::testing::WithParamInterface<LibraryExitCase> {
  protected:
    // The held thread waits this long for the main thread, which on a loaded machine may still be starting
    // when the exit comes (the application's own second and a half is not enough there); the end is then
    // cut where it waits for the held thread, at the same time.
    LibraryExitTest() { endBudgetMs_ = 15000; }

    SilentListener service_;
};

TEST_P(LibraryExitTest, EndsOnceWithExitsStatusAndLeavesNothingBehind) {
    const LibraryExitCase& exitCase = GetParam();
    const bool midUpdate = std::string(exitCase.where) == "host-send-mid-update";
    ASSERT_GT(service_.Port(), 0);
    service_.Serve();
    std::vector<std::string> probe{"--say-shown", "--library-exit", exitCase.where, "3"};
    probe.emplace_back(midUpdate ? "--short-waits" : "--idle");
    ASSERT_NO_FATAL_FAILURE(
        StartWorld(exitCase.host, exitCase.service, service_.Port(), Display::Offscreen, probe, false));

    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after a library's exit:\n" << Output();
    const std::string said = Output() + ReadText(ConsoleLog());
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 3) << StatusText(*status_) << ":\n" << said;
    static const std::regex handedOver(
        "exit\\(3\\) was called on another thread before the program's end: the main thread ends it");
    const auto times =
        std::distance(std::sregex_iterator(said.begin(), said.end(), handedOver), std::sregex_iterator());
    EXPECT_EQ(times, 1) << "the end was not handed to the main thread once:\n" << said;
    EXPECT_EQ(said.find("destroyed by exit's handlers"), std::string::npos) << said;
    // The main thread's end finished: none of the held thread's own ends cut it short.
    for (const char* cut : {"did not take the end", "did not finish", "was called while the program ended",
                            "did not end after the end"})
        EXPECT_EQ(said.find(cut), std::string::npos) << cut << ":\n" << said;
    if (midUpdate) {
        EXPECT_NE(Output().find("update under way"), std::string::npos) << said;
    }
    ExpectNothingLeftBehind(*session);
}

const LibraryExitCase kLibraryExits[] = {
    {"InsideTheCatalogueReadWhileStarting", "catalogue-read", Host::None, Service::Silent},
    {"OnAPoolThreadWhileStarting", "pool-while-starting", Host::Serving, Service::Silent},
    {"OnAThreadOfItsOwnOnceShown", "thread-when-shown", Host::None, Service::Answering},
    {"OnTheThreadSendingToTheDriverHostMidUpdate", "host-send-mid-update", Host::Serving, Service::Answering},
};

INSTANTIATE_TEST_SUITE_P(Ends, LibraryExitTest, ::testing::ValuesIn(kLibraryExits),
                         [](const auto& info) { return std::string(info.param.name); });

// A child made by fork() that calls exit() as a library's code does (on the main thread, on a thread of
// its own, on the HTTP client's worker inside the catalogue read, after a failed exec, and many children
// one after the other while threads of the parent allocate): it ends at once with its status, running
// nothing of the application's end and nothing that allocates (the parent's threads may hold the
// allocator's locks at the fork: it would wait for them for good), and the application goes on as before:
// it ends in order when told to quit, and neither leaves the instance lock held for the next start.
struct ForkExitCase {
    const char* name;
    const char* where;  // as the probe's --fork-exit names it
    Service service;
    int children = 1;
};

void PrintTo(const ForkExitCase& exitCase, std::ostream* out) { *out << exitCase.name; }

class ForkedChildExitTest : public WorldTest, public ::testing::WithParamInterface<ForkExitCase> {
  protected:
    SilentListener service_;
};

// Whether a start would find the instance lock held by another process.
bool InstanceLockHeld(const std::string& path) {
    const int lock = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool held = ::fcntl(lock, F_OFD_SETLK, &whole) != 0;
    ::close(lock);
    return held;
}

TEST_P(ForkedChildExitTest, EndsTheChildAtOnceWithItsStatusAndLeavesTheApplicationAsItWas) {
    const ForkExitCase& exitCase = GetParam();
    ASSERT_GT(service_.Port(), 0);
    service_.Serve();
    ASSERT_NO_FATAL_FAILURE(StartWorld(
        Host::None, exitCase.service, service_.Port(), Display::Offscreen,
        {"--idle", "--say-shown", "--quit-on-file", QuitFile(), "--fork-exit", exitCase.where, "3"}, true));
    ASSERT_TRUE(WaitShown()) << "the main window never showed:\n" << Output();
    static const std::regex childEnded("(^|\n)child ended ([^\n]*)(?=\n)");
    std::vector<std::string> ended;
    std::string output;
    // Each child the probe waits for, ended within its bound or not: a hung child is the last it forks.
    Eventually(
        [&] {
            output = Output();
            ended.clear();
            for (auto it = std::sregex_iterator(output.begin(), output.end(), childEnded);
                 it != std::sregex_iterator(); ++it)
                ended.push_back((*it)[2].str());
            return static_cast<int>(ended.size()) >= exitCase.children ||
                   (!ended.empty() && ended.back() != "exited 3") || WorldEnded();
        },
        2 * testsupport::kPatience);
    EXPECT_EQ(static_cast<int>(ended.size()), exitCase.children) << "the forked children did not end:\n"
                                                                 << output << ReadText(ConsoleLog());
    for (const std::string& how : ended)
        EXPECT_EQ(how, "exited 3") << output << ReadText(ConsoleLog());

    std::ofstream(QuitFile()) << "quit\n";
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after it was told to end:\n" << Output();
    const std::string lock =
        folder_.Path() + "/world/data/Corvane/Corvane Updater/instance/corvane-updater.lock";
    ASSERT_TRUE(fs::exists(lock)) << lock;
    EXPECT_FALSE(InstanceLockHeld(lock)) << "a next start would find another instance running";
    const std::string said = Output() + ReadText(ConsoleLog());
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n" << said;
    static const std::regex threads("(^|\n)threads left ([0-9]+)\n");
    output = Output();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(output, found, threads)) << "the end was not the orderly one:\n" << said;
    EXPECT_EQ(found[2].str(), "1") << "threads of the application still ran after the end:\n" << output;
    // Nothing of the end, nor exit's handlers, ran in the child.
    for (const char* ran : {"exit(3)", "destroyed by exit's handlers", "allocated or freed memory"})
        EXPECT_EQ(said.find(ran), std::string::npos) << ran << ":\n" << said;
    ExpectNothingLeftBehind(*session);
}

const ForkExitCase kForkExits[] = {
    {"OnTheMainThread", "main-when-shown", Service::Answering},
    {"OnAThreadOfItsOwn", "thread-when-shown", Service::Answering},
    {"OnTheHttpWorkerInsideTheCatalogueRead", "catalogue-read", Service::Silent},
    {"AfterAFailedExec", "failed-exec-when-shown", Service::Refusing},
    {"FiftyOnAThreadOfItsOwnWhileThreadsAllocate", "threads-allocating-when-shown", Service::Answering, 50},
};

INSTANTIATE_TEST_SUITE_P(Ends, ForkedChildExitTest, ::testing::ValuesIn(kForkExits),
                         [](const auto& info) { return std::string(info.param.name); });

// An update cut in the middle of the image by the application's end, killed outright (nothing of its end
// runs) or told to end, the headset left in its update mode (and once unplugged and plugged in again),
// and the application started again over the same data folder, with the demo catalogue as shipped (its
// update-mode ids one model's), with update-mode ids that name two models, with an update mode that has
// no device settings, with the headset's ADK delivered twice, the later copy disabled, or with the firmware
// withdrawn for a newer one in between: the headset is identified and offered its firmware, and from the
// next start offered in its update mode with the firmware it was being given (or the newer one), its update
// ends updated and its flash holds the offered image.
struct CutCase {
    const char* name;
    int signal;
    bool replug;
    std::vector<const char*> catalogue;  // the embedded world's options for its catalogue
    const char* offered = "1.3";         // the version offered from the next start
    // When the update is cut (the probe's --under-way-at), and whether the chip then holds the image
    // whole (none: either, as the end meets it).
    const char* at = "blocks";
    std::optional<bool> imageTaken = false;
};

void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }

class CutUpdateTest : public WorldTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutUpdateTest, IsOfferedAgainAndFinishedFromTheNextStart) {
    const CutCase& cut = GetParam();
    const std::string source = CORVANE_SOURCE_DIR;
    std::vector<std::string> words{"umockdev-wrapper", CORVANE_DEMO_WORLD, "--folder",
                                   folder_.Path() + "/world", "--fresh"};
    for (const char* word :
         {"--headsets", "1", "--host", ZYRUSBDRIVER_PROGRAM, "--runs", "2", "--say-firmware"})
        words.emplace_back(word);
    words.insert(words.end(), cut.catalogue.begin(), cut.catalogue.end());
    for (const std::string& word : {std::string("--service"), source + "/tests/demo/catalogue",
                                    std::string("--resources"), source + "/resources"})
        words.push_back(word);
    if (cut.replug) words.emplace_back("--replug");
    for (const char* word : {"--", CORVANE_UPDATER_PROBE, "--quit-after-update", "--short-waits",
                             "--say-questions", "--under-way-at", cut.at})
        words.emplace_back(word);
    ASSERT_NO_FATAL_FAILURE(Launch(words, true, Display::Offscreen, true));

    // The first start: the headset offered as itself, and the image being written.
    const auto underWay =
        WaitSaid(std::regex("(^|\n)update under way ([0-9]+)\n"), "", 2 * testsupport::kPatience);
    ASSERT_TRUE(underWay) << "the update never got under way:\n" << Output() << ReadText(ConsoleLog());
    EXPECT_NE(Output().find("offered Kestrel 52 | 1.1 | 1.3 | "), std::string::npos) << Output();
    // Asked in the words the user reads.
    EXPECT_NE(
        Output().find("asked Update the firmware? | The firmware of Kestrel 52 will be replaced. Keep the "
                      "headset connected until the update has finished.\n"),
        std::string::npos)
        << Output();
    ASSERT_EQ(::kill(std::stoi((*underWay)[2]), cut.signal), 0);
    const auto ended = WaitSaid(std::regex("the command ended \\(status ([0-9]+)\\)\n"));
    ASSERT_TRUE(ended) << "the application did not end:\n" << Output();
    EXPECT_EQ((*ended)[1], cut.signal == SIGKILL ? "137" : "0") << Output();
    // The image was cut, or taken whole by a chip that waits for its restart into it.
    const std::regex firmware(
        "offered firmware sha256 ([0-9a-f]+)\nembedded world: headset 1 firmware sha256 ([0-9a-f]+)\n");
    const auto cutShort = WaitSaid(firmware);
    ASSERT_TRUE(cutShort) << Output();
    if (cut.imageTaken) {
        EXPECT_EQ((*cutShort)[1] == (*cutShort)[2], *cut.imageTaken)
            << (*cut.imageTaken ? "the chip did not take the image"
                                : "the image was written whole before the end")
            << ":\n"
            << Output();
    }
    if (cut.replug) {
        EXPECT_TRUE(WaitSaid(std::regex("the headsets were unplugged and plugged in again\n"))) << Output();
    }

    // The next start: offered in its update mode with the firmware it was being given, updated.
    const auto offered =
        WaitSaid(std::regex("(^|\n)offered ([^|\n]*) \\| [^|\n]* \\| ([^|\n]*) \\| ([^\n]*)\n"),
                 "starting the command again");
    ASSERT_TRUE(offered) << "the headset was not offered again:\n" << Output() << ReadText(ConsoleLog());
    EXPECT_EQ((*offered)[2], "Kestrel 52");
    EXPECT_EQ((*offered)[3], cut.offered);
    EXPECT_EQ((*offered)[4], "Firmware update mode");
    const auto updated = WaitSaid(std::regex("(^|\n)update ended ([^|\n]*) \\| ([^|\n]*) \\| ([^\n]*)\n"),
                                  "starting the command again", 2 * testsupport::kPatience);
    ASSERT_TRUE(updated) << "the update did not end:\n" << Output() << ReadText(ConsoleLog());
    EXPECT_EQ((*updated)[2], "updated") << Output() << ReadText(ConsoleLog());
    EXPECT_EQ((*updated)[4], cut.offered) << Output();
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after its update ended:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    const auto flashed = WaitSaid(firmware, "starting the command again");
    ASSERT_TRUE(flashed) << Output();
    EXPECT_EQ((*flashed)[2], (*flashed)[1]) << "the headset does not hold the offered firmware:\n"
                                            << Output();
    ExpectNothingLeftBehind(*session);
}

const CutCase kCuts[] = {
    {"KilledOutright", SIGKILL, false, {"--shared-update-mode"}},
    {"Terminated", SIGTERM, false, {"--shared-update-mode"}},
    // The headset unplugged and plugged in again in its update mode before the next start.
    {"KilledOutrightAndReplugged", SIGKILL, true, {"--shared-update-mode"}},
    // The catalogue names the headset in its update mode by its ids, without the version it ran.
    {"KilledOutrightOneModelsUpdateMode", SIGKILL, false, {}},
    {"TerminatedUpdateModeWithoutSettings",
     SIGTERM,
     false,
     {"--shared-update-mode", "--update-mode-without-settings"}},
    // The catalogue delivers the headset's ADK twice, the later copy disabled: the first is the ADK.
    {"KilledOutrightAdkDeliveredTwice", SIGKILL, false, {"--shared-update-mode", "--repeated-adk"}},
    {"TerminatedOneModelsUpdateModeAdkDeliveredTwice", SIGTERM, false, {"--repeated-adk"}},
    {"KilledOutrightFirmwareWithdrawnAndReplugged",
     SIGKILL,
     true,
     {"--shared-update-mode", "--withdraw-firmware"},
     "1.4"},
    // Every block written, the image's last request not sent yet: the end does not send it.
    {"TerminatedAfterTheLastBlock",
     SIGTERM,
     false,
     {"--shared-update-mode"},
     "1.3",
     "last-block",
     std::nullopt},
    // The chip took the whole image and waits in its update mode for the restart into it.
    {"KilledOutrightAfterTheChipTookTheImage", SIGKILL, false, {}, "1.3", "image", true},
    {"TerminatedAfterTheChipTookTheImage", SIGTERM, false, {"--shared-update-mode"}, "1.3", "image", true},
};

INSTANTIATE_TEST_SUITE_P(Ends, CutUpdateTest, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu's Quit chosen while the update writes the image, as the user does: it asks about the update, in
// the update's words, and No lets the update run to its end, updated. Quit then asks its own question, and
// the application ends in order.
TEST_F(WorldTest, QuitDuringAnUpdateAsksAboutTheUpdateAndNoLetsItEndUpdated) {
    const std::string source = CORVANE_SOURCE_DIR;
    std::vector<std::string> words{"umockdev-wrapper", CORVANE_DEMO_WORLD, "--folder",
                                   folder_.Path() + "/world", "--fresh"};
    for (const char* word : {"--headsets", "1", "--host", ZYRUSBDRIVER_PROGRAM, "--say-firmware"})
        words.emplace_back(word);
    for (const std::string& word : {std::string("--service"), source + "/tests/demo/catalogue",
                                    std::string("--resources"), source + "/resources"})
        words.push_back(word);
    for (const char* word : {"--", CORVANE_UPDATER_PROBE, "--quit-when-under-way", "--quit-after-update",
                             "--short-waits", "--say-questions"})
        words.emplace_back(word);
    ASSERT_NO_FATAL_FAILURE(Launch(words, true, Display::Offscreen, true));

    const auto underWay =
        WaitSaid(std::regex("(^|\n)update under way ([0-9]+)\n"), "", 2 * testsupport::kPatience);
    ASSERT_TRUE(underWay) << "the update never got under way:\n" << Output() << ReadText(ConsoleLog());
    const auto asked = WaitSaid(std::regex("(^|\n)update under way [0-9]+\nasked ([^|\n]*) \\| ([^\n]*)\n"));
    ASSERT_TRUE(asked) << "Quit asked nothing:\n" << Output();
    EXPECT_EQ((*asked)[2], "A firmware update is running.") << Output();
    EXPECT_EQ((*asked)[3], "Quitting Corvane Updater now can leave the headset unusable. Quit anyway?")
        << Output();
    EXPECT_NE(Output().find("answered the quit question no\n"), std::string::npos) << Output();
    const auto updated = WaitSaid(std::regex("(^|\n)update ended ([^|\n]*) \\| ([^|\n]*) \\| ([^\n]*)\n"), "",
                                  2 * testsupport::kPatience);
    ASSERT_TRUE(updated) << "the update did not end:\n" << Output() << ReadText(ConsoleLog());
    EXPECT_EQ((*updated)[2], "updated") << Output();
    EXPECT_EQ((*updated)[3], "The firmware was updated.") << Output();
    EXPECT_EQ((*updated)[4], "1.3") << Output();
    // Nothing runs any more: Quit asks its own question, which the probe answers as offered (Yes).
    EXPECT_TRUE(WaitSaid(
        std::regex("update ended [^\n]*\nasked Quit\\? \\| Corvane Updater stops looking for updates "
                   "while it is not running\\. Quit anyway\\?\n")))
        << Output();
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs after Quit:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    const auto flashed = WaitSaid(std::regex(
        "offered firmware sha256 ([0-9a-f]+)\nembedded world: headset 1 firmware sha256 ([0-9a-f]+)\n"));
    ASSERT_TRUE(flashed) << Output();
    EXPECT_EQ((*flashed)[2], (*flashed)[1]) << "the headset does not hold the offered firmware:\n"
                                            << Output();
    ExpectNothingLeftBehind(*session);
}

// The world of scripts/run with its headset plugged in when told, once the application's window shows
// (--plug-on-enter, with the driver host): the world waits for the host only once the headset is plugged
// in, and the application, which started without it, is offered its firmware and updates it.
class PlugOnEnterTest : public WorldTest {
  protected:
    void TearDown() override {
        if (enter_ >= 0) ::close(enter_);
        WorldTest::TearDown();
    }

    bool WaitSaid(const std::string& line) {
        return Eventually([&] { return Output().find(line) != std::string::npos || WorldEnded(); }) &&
               Output().find(line) != std::string::npos;
    }
    // Starts the world with one headset, its driver host as `host` says (the world's options), plugged in
    // when Enter is pressed, and the probe with `probe` (or `command` in its place); waits for the main
    // window.
    void Start(const std::vector<std::string>& host, const std::vector<std::string>& probe,
               const std::vector<std::string>& command = {}) {
        const std::string source = CORVANE_SOURCE_DIR;
        int enter[2];
        ASSERT_EQ(::pipe2(enter, O_CLOEXEC), 0);
        std::vector<std::string> words{
            "umockdev-wrapper", CORVANE_DEMO_WORLD, "--folder", folder_.Path() + "/world",
            "--fresh",          "--headsets",       "1"};
        words.insert(words.end(), host.begin(), host.end());
        for (const std::string& word :
             {std::string("--plug-on-enter"), std::string("--service"), source + "/tests/demo/catalogue",
              std::string("--resources"), source + "/resources", std::string("--")})
            words.push_back(word);
        if (command.empty()) {
            words.emplace_back(CORVANE_UPDATER_PROBE);
            words.emplace_back("--say-shown");
        }
        words.insert(words.end(), command.begin(), command.end());
        words.insert(words.end(), probe.begin(), probe.end());
        Launch(words, true, Display::Offscreen, true, enter[0]);
        ::close(enter[0]);
        enter_ = enter[1];
        const bool shown = WaitShown().has_value();
        EXPECT_TRUE(shown) << "the main window never showed:\n" << Output();
    }
    // Two users' applications, the headset plugged in while both run, and one updates it (in two steps).
    void ShareTheHeadsetAndUpdateIt(bool twoSteps);
    void PressEnter() {
        ASSERT_EQ(::write(enter_, "\n", 1), 1);
        ::close(enter_);
        enter_ = -1;
    }

    int enter_ = -1;
};

TEST_F(PlugOnEnterTest, TheHeadsetPluggedInWhenToldIsServedAndUpdated) {
    ASSERT_NO_FATAL_FAILURE(
        Start({"--host", ZYRUSBDRIVER_PROGRAM}, {"--quit-after-update", "--short-waits"}));
    EXPECT_EQ(Output().find("embedded world: plugged "), std::string::npos) << "plugged in before Enter:\n"
                                                                            << Output();
    ASSERT_NO_FATAL_FAILURE(PressEnter());

    EXPECT_TRUE(WaitSaid("embedded world: plugged 1 headset(s) at ")) << Output();
    EXPECT_TRUE(WaitSaid("embedded world: driver host serving 1 simulated headset(s)")) << Output();
    EXPECT_TRUE(WaitSaid("offered Kestrel 52 | 1.1 | 1.3 | ")) << Output() << ReadText(ConsoleLog());
    EXPECT_TRUE(WaitSaid("update ended updated | ")) << Output() << ReadText(ConsoleLog());
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after its update ended:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    ExpectNothingLeftBehind(*session);
}

// Two users' applications on one machine, each with its own home, settings and data, and the one driver
// host: the headset plugged in while both run is listed by both, one updates it, and the other's reads
// (its identification of the headset as it arrives, and again as the headset comes back) never make that
// update fail. The other application, kept from the headset while it is updated, lists it with its new
// firmware once the update has ended. In two steps, the headset back in its run-time mode briefly between
// them, the other waits as quietly: it looks at the held headset on its own pace, and its log says a few
// lines of it, not one at every look.
TEST_F(PlugOnEnterTest, TwoUsersApplicationsShareTheHeadsetAndOneUpdatesIt) {
    ShareTheHeadsetAndUpdateIt(false);
}

TEST_F(PlugOnEnterTest, TwoUsersApplicationsShareTheHeadsetAndOneUpdatesItInTwoSteps) {
    ShareTheHeadsetAndUpdateIt(true);
}

void PlugOnEnterTest::ShareTheHeadsetAndUpdateIt(bool twoSteps) {
    const std::string other = folder_.Path() + "/other";
    const std::string otherLog = other + "/data/Corvane/Corvane Updater/log";
    // The second user's: the world's settings of the service copied into places of its own, its lines
    // marked "other: ". umockdev names a process's socket for the headset's comings and goings after the
    // number of its netlink descriptor: the second application's is moved past the first's, so that both
    // hear of the headset.
    const std::string script =
        "other=\"$1\"; probe=\"$2\"; quit=\"$3\"\n"
        "mkdir -p \"$other/config\" \"$other/data\" \"$other/runtime\" && chmod 700 \"$other/runtime\"\n"
        "cp -R \"$XDG_CONFIG_HOME/.\" \"$other/config/\" && cp -R \"$XDG_DATA_HOME/.\" \"$other/data/\"\n"
        "(for fd in 7 8 9 10 11 12 13 14 15 16; do eval \"exec $fd</dev/null\"; done\n"
        " HOME=\"$other\" XDG_CONFIG_HOME=\"$other/config\" XDG_DATA_HOME=\"$other/data\" "
        "XDG_RUNTIME_DIR=\"$other/runtime\" \"$probe\" --idle --say-shown --say-rows --quit-on-file "
        "\"$quit\" "
        "2>&1 | sed -u 's/^/other: /') &\n"
        "\"$probe\" --say-shown --say-rows --quit-after-update --short-waits\n"
        "wait\n";
    std::vector<std::string> world{"--host", ZYRUSBDRIVER_PROGRAM};
    if (twoSteps) world.emplace_back("--two-step");
    ASSERT_NO_FATAL_FAILURE(
        Start(world, {}, {"bash", "-c", script, "two-users", other, CORVANE_UPDATER_PROBE, QuitFile()}));
    ASSERT_TRUE(WaitSaid("other: shown ")) << Output();
    ASSERT_NO_FATAL_FAILURE(PressEnter());

    EXPECT_TRUE(WaitSaid("embedded world: driver host serving 1 simulated headset(s)")) << Output();
    EXPECT_TRUE(WaitSaid("update ended updated | ")) << Output() << ReadText(ConsoleLog());
    EXPECT_TRUE(WaitSaid("other: listed Kestrel 52 | 1.3 | "))
        << "the other application did not list the updated headset:\n"
        << Output();
    std::ofstream(QuitFile()) << "quit\n";
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the applications still run long after the update ended:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    // Neither told its user that the headset could not be identified or that its driver is missing.
    std::size_t toldElsewhere = 0;
    for (const std::string& folder : {fs::path(ConsoleLog()).parent_path().string(), otherLog}) {
        for (const auto& file : fs::directory_iterator(folder)) {
            const std::string text = ReadText(file.path().string());
            for (const char* told :
                 {"could not identify", "cannot find its headset driver", "installing its driver"})
                EXPECT_EQ(text.find(told), std::string::npos) << told << " in " << file.path();
            if (folder != otherLog) continue;
            for (const char* line :
                 {"another application has the headset", "another application is updating"})
                for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                    ++toldElsewhere;
        }
    }
    // Said once as the update holds the headset (and perhaps once more if the other's reads met the
    // updating application's before that), never at every look.
    EXPECT_GE(toldElsewhere, 1u);
    EXPECT_LE(toldElsewhere, 3u);
    ExpectNothingLeftBehind(*session);
}

// Quit while the administrator's prompt is up: a headset arrives while no driver host runs, the application
// asks for the host's restart, and the prompt (a program standing in for pkexec, which waits for its answer)
// is still up when the user quits. The prompt goes with the application: the end is the orderly one and
// nothing of the world, the prompt included, is left behind.
TEST_F(PlugOnEnterTest, QuitWhileTheAdministratorsPromptIsUpLeavesNoPromptBehind) {
    const std::string prompt = folder_.Path() + "/prompt";
    const std::string said = folder_.Path() + "/prompt.pid";
    std::ofstream(prompt) << "#!/bin/sh\necho $$ > '" << said << ".part' && mv '" << said << ".part' '"
                          << said << "'\nexec sleep 600\n";
    fs::permissions(prompt, fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(
        Start({"--stopped-host"}, {"--idle", "--quit-on-file", QuitFile(), "--privileged-stand-in", prompt,
                                   "--restartable-host-below", folder_.Path() + "/root"}));
    ASSERT_NO_FATAL_FAILURE(PressEnter());

    ASSERT_TRUE(Eventually([&] { return fs::exists(said) || WorldEnded(); }) && fs::exists(said))
        << "the prompt never came up:\n"
        << Output() << ReadText(ConsoleLog());
    pid_t pid = 0;
    std::ifstream(said) >> pid;
    ASSERT_GT(pid, 0);
    std::ofstream(QuitFile()) << "quit\n";
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after it was told to end:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    ExpectTheOrderlyEnd();
    EXPECT_NE(::kill(pid, 0), 0) << "the prompt outlives the application";
    ExpectNothingLeftBehind(*session);
}

// A headset that shows no serial number, its update cut in the middle of the image by the application's end
// (killed outright), and what comes at the next start: the headset back at another port, another model's
// chip at another port (with the ids of its own update mode, or with those of the cut headset's), or the
// headset back at its port and unplugged and plugged in again while Update's question is open. Listed as
// the cut model only with the update mode's ids of that model, and then asked plainly, in the user's
// words, naming the port where the update was cut and the port it is at; No writes nothing and keeps the
// record, Yes finishes the update on the headset listed now and ends the record. A headset in its run-time
// mode, plugged in again while its question is open, is updated on Yes as well.
struct QuestionCase {
    const char* name;
    std::vector<const char*> world;  // the embedded world's options besides its headset and catalogue
    const char* answers;             // to the plain question, in turn (the probe's --answer-plain)
    bool replugWhenAsked = false;
    bool cut = true;                    // killed in the middle of its update first
    const char* listed = "Kestrel 52";  // what the chip is listed as at the next start
    const char* portNow = nullptr;      // asked about at another port than the cut's: this one
    bool updated = true;
};

void PrintTo(const QuestionCase& question, std::ostream* out) { *out << question.name; }

class CutUpdateQuestionTest : public WorldTest, public ::testing::WithParamInterface<QuestionCase> {
  protected:
    std::string RecordFile() const {
        return folder_.Path() + "/world/data/Corvane/Corvane Updater/update/UpdatesUnderWay.json";
    }
};

TEST_P(CutUpdateQuestionTest, AsksAboutTheHeadsetThereAndActsOnItAlone) {
    const QuestionCase& c = GetParam();
    const std::string source = CORVANE_SOURCE_DIR;
    const std::string replugFile = folder_.Path() + "/replug";
    std::vector<std::string> words{"umockdev-wrapper",
                                   CORVANE_DEMO_WORLD,
                                   "--folder",
                                   folder_.Path() + "/world",
                                   "--fresh",
                                   "--headsets",
                                   "1",
                                   "--host",
                                   ZYRUSBDRIVER_PROGRAM,
                                   "--say-firmware"};
    if (c.cut) words.insert(words.end(), {"--runs", "2"});
    words.insert(words.end(), c.world.begin(), c.world.end());
    if (c.replugWhenAsked) words.insert(words.end(), {"--replug-on-file", replugFile});
    for (const std::string& word : {std::string("--service"), source + "/tests/demo/catalogue",
                                    std::string("--resources"), source + "/resources"})
        words.push_back(word);
    for (const char* word : {"--", CORVANE_UPDATER_PROBE, "--quit-after-update", "--short-waits",
                             "--say-questions", "--say-rows", "--answer-plain"})
        words.emplace_back(word);
    words.emplace_back(c.answers);
    words.insert(words.end(), {"--quit-on-file", QuitFile()});
    if (c.replugWhenAsked)
        words.insert(words.end(), {"--replug-when-asked", c.cut ? "plain" : "any", replugFile});
    ASSERT_NO_FATAL_FAILURE(Launch(words, true, Display::Offscreen, true));

    const std::regex firmware("embedded world: headset 1 firmware sha256 ([0-9a-f]+)\n");
    std::string after;  // the world's line from which the start at issue is told
    std::string cutFirmware;
    std::string cutRecord;
    if (c.cut) {
        const auto underWay =
            WaitSaid(std::regex("(^|\n)update under way ([0-9]+)\n"), "", 2 * testsupport::kPatience);
        ASSERT_TRUE(underWay) << "the update never got under way:\n" << Output() << ReadText(ConsoleLog());
        ASSERT_EQ(::kill(std::stoi((*underWay)[2]), SIGKILL), 0);
        const auto cutShort = WaitSaid(firmware);
        ASSERT_TRUE(cutShort) << Output();
        cutFirmware = (*cutShort)[1];
        ASSERT_TRUE(WaitSaid(std::regex("starting the command again\n"))) << Output();
        cutRecord = ReadText(RecordFile());
        ASSERT_NE(cutRecord.find("\"Kestrel 52\""), std::string::npos)
            << "the cut is recorded: " << cutRecord;
        after = "starting the command again";
    }

    if (std::string(c.listed) != "Kestrel 52") {
        // Listed by the catalogue as what its ids are, never as the cut model.
        const std::string listed = std::string("listed ") + c.listed + " | N/A | N/A\n";
        ASSERT_TRUE(WaitSaid(std::regex(listed), after)) << Output() << ReadText(ConsoleLog());
        std::ofstream(QuitFile()) << "quit\n";
    } else {
        const auto offered =
            WaitSaid(std::regex("(^|\n)offered ([^|\n]*) \\| ([^|\n]*) \\| ([^|\n]*) \\| ([^\n]*)\n"), after);
        ASSERT_TRUE(offered) << "the headset was not offered:\n" << Output() << ReadText(ConsoleLog());
        EXPECT_EQ((*offered)[2], "Kestrel 52");
        EXPECT_EQ((*offered)[4], "1.3");
        if (c.cut) {
            EXPECT_EQ((*offered)[3], "N/A");
            EXPECT_EQ((*offered)[5], "Firmware update mode");
        }
        // The question, in the words the user reads.
        const auto asked = WaitSaid(std::regex("(^|\n)asked ([^|\n]*) \\| ([^\n]*)\n"), after);
        ASSERT_TRUE(asked) << Output();
        if (!c.cut) {
            EXPECT_EQ((*asked)[2], "Update the firmware?");
        } else if (c.portNow) {
            EXPECT_EQ((*asked)[2], "Is this the Kestrel 52 whose update was cut short?");
            EXPECT_EQ((*asked)[3],
                      std::string("The update of a Kestrel 52 from version 1.1 to firmware 1.3 was cut "
                                  "short at USB port 1-2, and this headset is at USB port ") +
                          c.portNow +
                          ": nothing it shows tells whether it is that headset. Go on only if it is: "
                          "another model's firmware can leave it unusable.");
        } else {
            EXPECT_EQ((*asked)[2], "Is this the Kestrel 52 whose update was cut short?");
            EXPECT_EQ(
                (*asked)[3],
                "This headset shows nothing that tells its model. The update of a Kestrel 52 from version "
                "1.1 "
                "to firmware 1.3 was cut short at USB port 1-2. Go on only if this is that headset: another "
                "model's firmware can leave it unusable.");
        }
        if (c.replugWhenAsked) {
            EXPECT_TRUE(WaitSaid(std::regex("the headsets were unplugged\n"), after)) << Output();
            EXPECT_TRUE(WaitSaid(std::regex("the headsets were plugged in again\n"), after)) << Output();
            EXPECT_TRUE(WaitSaid(std::regex("(^|\n)asked, plugged in again\n"), after)) << Output();
        }
        if (std::string(c.answers).rfind("no", 0) == 0) {
            const auto no =
                WaitSaid(std::regex("(^|\n)answered no \\| ([^|\n]*) \\| record ([^\n]*)\n"), after);
            ASSERT_TRUE(no) << Output();
            EXPECT_EQ((*no)[2], "no update");
            std::string kept = cutRecord;
            std::replace(kept.begin(), kept.end(), '\n', ' ');
            EXPECT_EQ((*no)[3], kept) << "No keeps the record as it was";
        }
        if (c.updated) {
            const auto updated =
                WaitSaid(std::regex("(^|\n)update ended ([^|\n]*) \\| ([^|\n]*) \\| ([^\n]*)\n"), after,
                         2 * testsupport::kPatience);
            ASSERT_TRUE(updated) << "the update did not end:\n" << Output() << ReadText(ConsoleLog());
            EXPECT_EQ((*updated)[2], "updated") << Output() << ReadText(ConsoleLog());
            EXPECT_EQ((*updated)[4], "1.3") << Output();
        }
    }
    const auto session = WaitEnded();
    ASSERT_TRUE(session) << "the application still runs long after it was told to end:\n" << Output();
    EXPECT_TRUE(WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) << StatusText(*status_) << ":\n"
                                                                   << Output();
    const std::string output = Output();
    const auto last = output.rfind("embedded world: offered firmware sha256 ");
    ASSERT_NE(last, std::string::npos) << output;
    std::smatch offered;
    std::smatch flashed;
    const std::string tail = output.substr(last);
    ASSERT_TRUE(std::regex_search(tail, offered, std::regex("offered firmware sha256 ([0-9a-f]+)\n")))
        << tail;
    ASSERT_TRUE(std::regex_search(tail, flashed, firmware)) << tail;
    if (c.updated) {
        EXPECT_EQ(flashed[1].str(), offered[1].str()) << "the headset does not hold the offered firmware:\n"
                                                      << output;
        if (c.cut) {
            EXPECT_EQ(ReadText(RecordFile()).find("\"Kestrel 52\""), std::string::npos) << "the record ends";
        }
    } else {
        EXPECT_EQ(flashed[1].str(), cutFirmware) << "written to:\n" << output;
        std::smatch other;
        if (std::regex_search(tail, other, std::regex("other chip firmware sha256 ([0-9a-f]+)\n"))) {
            EXPECT_NE(other[1].str(), offered[1].str()) << "the other chip was written to:\n" << output;
        }
        EXPECT_EQ(ReadText(RecordFile()), cutRecord) << "the record is kept";
    }
    // Nothing the user read said the headset had not come back, or that it could not be identified.
    const std::string log = ReadText(ConsoleLog()) + output;
    EXPECT_EQ(log.find("did not come back"), std::string::npos) << log;
    ExpectNothingLeftBehind(*session);
}

const QuestionCase kQuestions[] = {
    {"BackAtAnotherPortNoThenYes",
     {"--shared-update-mode", "--serial-less", "--replug-elsewhere"},
     "no,yes",
     false,
     true,
     "Kestrel 52",
     "1-10"},
    {"AnotherModelsChipWithItsOwnIdsAtAnotherPort",
     {"--serial-less", "--other-chip", "fffe"},
     "no",
     false,
     true,
     "Meridian",
     nullptr,
     false},
    {"AnotherModelsChipWithTheCutModelsIdsAtAnotherPortNo",
     {"--shared-update-mode", "--serial-less", "--other-chip", "ffff"},
     "no",
     false,
     true,
     "Kestrel 52",
     "1-14",
     false},
    {"PluggedInAgainWhileAskedYes", {"--shared-update-mode", "--serial-less"}, "yes", true},
    {"PluggedInAgainWhileAskedNo",
     {"--shared-update-mode", "--serial-less"},
     "no",
     true,
     true,
     "Kestrel 52",
     nullptr,
     false},
    // In its run-time mode, offered newer firmware: the question whose default is Yes.
    {"RunTimePluggedInAgainWhileAskedYes", {}, "yes", true, false},
};

INSTANTIATE_TEST_SUITE_P(Ends, CutUpdateQuestionTest, ::testing::ValuesIn(kQuestions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
