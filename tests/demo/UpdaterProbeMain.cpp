// corvane-updater with additions, for the tests of its end. Without options: once the first listed
// headset is offered firmware, the line "offered <name> | <version> | <latest version> | <title>" tells its
// row and the window's title as they are shown, its Update button is clicked and the question it asks is
// answered yes; once blocks of the image are being written to the headset, the line "update under way
// <pid>" is printed. The test then ends that process. Options (taken off before the application sees its
// arguments):
//   --idle                   clicks nothing
//   --say-questions          prints "asked <text> | <informative text>" for each message box with two
//                            buttons (a question), as it shows them
//   --answer-plain LIST      answers the questions whose default is No (the plain question about a
//                            headset whose update was cut short) in turn with LIST ("no,yes"); the others,
//                            and those once LIST is used up, get their default. After a No it prints
//                            "answered no | <update under way or none> | record <the record of the
//                            updates under way, on one line>" and clicks Update again while
//                            answers are left, or, with --quit-after-update, chooses the menu's Quit
//   --say-rows               prints "listed <name> | <version> | <latest version>" for the rows listed,
//                            each time they change
//   --replug-when-asked WHICH PATH  leaves the first question of an update open ("plain": the first whose
//                            default is No; "any": the first) while the headsets are unplugged and
//                            plugged in again, as a user checking which headset it is does: it writes
//                            "unplug" into PATH (the embedded world unplugs them and makes
//                            PATH.unplugged), once the application has taken the headset off its list
//                            "plug" (the world plugs them in again and makes PATH.plugged), and once the
//                            application lists the headset again, as a headset made anew with the latest
//                            version it had, it prints "asked, plugged in again" and answers
//   --under-way-at WHEN      when "update under way" is printed: "blocks" (the default: blocks of the image
//                            are being written), "last-block" (every block went, before the image's last
//                            request), "image" (the chip took the whole image, before its restart into it)
//   --quit-when-under-way    once the update is under way, chooses the menu's Quit and answers its question
//                            No, then goes on (with --quit-after-update, quits once the update has ended)
//   --quit-after-update      once the update it started has ended, prints "update ended <outcome> | <title>
//                            | <version>" (the outcome as the device core names it, the window's title
//                            and the row's version as they are shown) and chooses the menu's Quit
//   --short-waits            the update steps' fixed waits shortened, as the benchmarks shorten them:
//                            what a step waits for (the headset's return) it still waits for
//   --say-shown              prints "shown <pid>" once the main window is on the screen
//   --quit-on-file PATH      chooses the menu's Quit, and answers its question yes, once PATH exists
//   --raise-while-starting SIGNAL  TERM, INT or HUP, sent to itself before the application starts,
//                            kept pending until the application takes the signal
//   --hammer URL             a detached thread asks the shared HTTP client for URL again and again from
//                            the moment the main window is shown to the very end of the process
//   --stuck-work             once the main window is shown, hands the queues work that never ends
//   --exit-while-starting STATUS  calls exit(STATUS), as Qt does when its display goes away, once the
//                            main window has loaded and before the event loop runs (the services, the
//                            pool and the HTTP client at work)
//   --library-exit WHERE STATUS  exit(STATUS) called as a library calls it, on a thread other than the
//                            main one: "catalogue-read", on the HTTP client's worker as it connects to
//                            the service (inside the first catalogue read); "pool-while-starting", on a
//                            thread of the pool once the main window has loaded, before the event loop
//                            runs; "thread-when-shown", on a thread of its own once the main window is on
//                            the screen; "host-send-mid-update", on the thread that next sends to the
//                            driver host once the update is under way; a static's destructor made just
//                            before says on standard error if exit's handlers run it
//   --fork-exit WHERE STATUS  a child made by fork() calls exit(STATUS) as a library's code calls it:
//                            "main-when-shown", forked on the main thread once the main window is on the
//                            screen; "thread-when-shown", on a thread of its own then; "catalogue-read", on
//                            the HTTP client's worker as it connects to the service;
//                            "failed-exec-when-shown", on the main thread, after its exec of a program that
//                            is not there failed; "threads-allocating-when-shown", 50 children one after
//                            the other on a thread of its own, while threads of the probe's own allocate
//                            and free memory. A thread of the probe's own waits for each child and prints
//                            "child ended <how>" ("exited <status>", "killed <signal>", or "hung, killed"
//                            when it had not ended 20 s on). The child calls nothing but exit(); from then
//                            on, whatever allocates or frees there ends it with status 70 and says so
//   --privileged-stand-in PROGRAM  the application's runs with administrator rights (the privileged helper
//                            through pkexec) run PROGRAM in its place, without rights, with the helper's
//                            arguments: a stand-in for pkexec, which waits while its prompt is up
//   --restartable-host-below DIR  the driver checker takes DIR for the system's root and a packaged driver
//                            host is put there, so that a host that does not run is restarted through the
//                            privileged runner (the prompt comes up)
// Once the application's end is over it prints "threads left <n>": the threads of the program that
// still run, main's own included (the hammer and those the libraries name are not counted).
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ApplicationMain.h"
#include "app/MainWindowShell.h"
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/UpdatesUnderWay.h"
#include "device/ZyrDevice.h"
#include "native/DFULoader.h"
#include "platform/dispatch/Queue.h"
#include "platform/http/HttpClient.h"
#include "platform/system/PrivilegedRunner.h"
#include "tests/updates/PackagedHost.h"
#include "ui/main/HeadsetTableItem.h"
#include "ui/main/ViewController.h"
#include "updates/DriverChecker.h"

namespace {

struct Options {
    bool update = true;
    bool sayQuestions = false;
    std::vector<bool> plainAnswers;  // true: Yes
    bool sayRows = false;
    std::string replugWhenAsked;
    bool replugWhenAskedPlain = false;
    bool quitAfterUpdate = false;
    // The percent of the download's progress at which the update is under way; the image taken: 99.
    std::int64_t underWayAt = 10;
    bool quitWhenUnderWay = false;
    bool shortWaits = false;
    bool sayShown = false;
    std::string quitFile;
    int raiseWhileStarting = 0;
    std::string hammer;
    bool stuckWork = false;
    std::optional<int> exitWhileStarting;
    std::string libraryExitWhere;
    int libraryExitStatus = 0;
    std::string forkExitWhere;
    int forkExitStatus = 0;
    std::string privilegedStandIn;
    std::string restartableHostBelow;
};

// A thread of the probe's own, named by the thread that makes it, so that it is never counted among the
// program's threads left: a busy machine may not run it for a while, and it would not have named itself.
std::thread Named(const char* name, std::thread thread) {
    pthread_setname_np(thread.native_handle(), name);
    return thread;
}

void SayDestroyedByExitsHandlers() {
    constexpr char kSaid[] = "a static made since the start was destroyed by exit's handlers\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
}

using ExitFunction = void (*)(int);

// exit() as a library's call finds it: through the dynamic linker.
ExitFunction FoundExit() {
    void* symbol = ::dlsym(RTLD_DEFAULT, "exit");
    ExitFunction found = nullptr;
    std::memcpy(&found, &symbol, sizeof found);
    return found;
}

// A library's exit(). A static made since the program started (as Qt makes its pointing devices at the
// first enter event) registers its destructor with exit first; it says so if exit destroys it while the
// program still runs.
[[noreturn]] void LibrarysExit(int status) {
    std::atexit(&SayDestroyedByExitsHandlers);
    FoundExit()(status);
    std::abort();
}

// In a forked child, whatever allocates or frees from its exit() on says so and ends the child with
// kAllocatedInTheChild: a thread of the parent may have held the allocator's locks at the fork, and the
// child would wait for them for good. The sanitizers' hooks see every allocation; without them (a build
// without the sanitizers) only a child that hangs tells.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));
constexpr int kAllocatedInTheChild = 70;

[[noreturn]] void SayAllocatedInTheChild() {
    constexpr char kSaid[] = "the forked child allocated or freed memory in its exit()\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    ::_exit(kAllocatedInTheChild);
}

void WatchTheChildsAllocations() {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) return;
    __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t) { SayAllocatedInTheChild(); },
        [](const volatile void* freed) {
            if (freed != nullptr) SayAllocatedInTheChild();
        });
}

// The probe's child: it has this process's pid (0 in the parent); exit's handlers say so if they run there.
std::atomic<pid_t> forkedChild{0};

void SayDestroyedInTheChild() {
    if (::getpid() == forkedChild.load()) SayDestroyedByExitsHandlers();
}

// Forks; the child calls exit(`status`) as a library's code calls it, after a failed exec when `exec`,
// and calls nothing else that could allocate or take a lock: what it needs is found before the fork.
// Returns the child, or -1.
pid_t ForkToExit(int status, bool exec) {
    static const ExitFunction found = [] {
        std::atexit(&SayDestroyedInTheChild);
        return FoundExit();
    }();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        if (exec) ::execl("/nonexistent/corvane-helper", "corvane-helper", static_cast<char*>(nullptr));
        forkedChild = ::getpid();
        WatchTheChildsAllocations();
        found(status);
        std::abort();
    }
    if (child < 0) {
        std::printf("child not forked\n");
        std::fflush(stdout);
    }
    return child;
}

// Waits for `child` (at most `wait`, then ends it) and prints "child ended <how>"; false when it had
// to be ended.
bool SayHowTheChildEnded(pid_t child, std::chrono::milliseconds wait) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{handle, POLLIN, 0};
    bool hung = handle >= 0 && ::poll(&ended, 1, static_cast<int>(wait.count())) == 0;
    if (hung) ::kill(child, SIGKILL);
    if (handle >= 0) ::close(handle);
    int how = 0;
    while (::waitpid(child, &how, 0) < 0 && errno == EINTR) {
    }
    if (hung) {
        std::printf("child ended hung, killed\n");
    } else if (WIFEXITED(how)) {
        std::printf("child ended exited %d\n", WEXITSTATUS(how));
    } else {
        std::printf("child ended killed %d\n", WIFSIGNALED(how) ? WTERMSIG(how) : 0);
    }
    std::fflush(stdout);
    return !hung;
}

constexpr std::chrono::seconds kChildsWait{20};

// Forks a child that calls exit(`status`) (ForkToExit); a detached thread of the probe's own (not counted
// among the threads left) tells how it ended.
void ForkAndExit(int status, bool exec) {
    const pid_t child = ForkToExit(status, exec);
    if (child < 0) return;
    Named("child-wait", std::thread([child] { SayHowTheChildEnded(child, kChildsWait); })).detach();
}

constexpr int kForksWhileThreadsAllocate = 50;

// Forks `children` children one after the other, each calling exit(`status`) at once, while threads of
// the probe's own allocate and free memory of many sizes all the while, as the application's threads do;
// on a thread of its own, which tells how each child ended and stops at the first that hangs.
void ForkWhileThreadsAllocate(int status, int children) {
    Named("child-wait", std::thread([status, children] {
              std::atomic<bool> done{false};
              std::vector<std::thread> allocating;
              for (int i = 0; i < 4; ++i) {
                  allocating.push_back(
                      Named("allocating", std::thread([&done, i] {
                                std::vector<std::unique_ptr<char[]>> held(64);
                                for (std::size_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
                                    // Sizes across the allocator's classes, the large ones now and then.
                                    const std::size_t size =
                                        round % 97 == 0 ? 80000 : 16 + (round * 7 + i * 13) % 600;
                                    held[round % held.size()] = std::make_unique<char[]>(size);
                                }
                            })));
              }
              for (int made = 0; made < children; ++made) {
                  const pid_t child = ForkToExit(status, false);
                  if (child < 0 || !SayHowTheChildEnded(child, kChildsWait)) break;
              }
              done = true;
              for (auto& thread : allocating)
                  thread.join();
          }))
        .detach();
}

// The status a library's exit() is called with on the next connect to an internet address, or the next
// send to the driver host, from a thread other than the main one; none while not armed.
std::atomic<int> exitOnConnect{-1};
std::atomic<int> exitOnHostSend{-1};
std::atomic<int> forkExitOnConnect{-1};
std::atomic<pthread_t> mainThread{};

bool OnAnotherThread() { return pthread_equal(pthread_self(), mainThread.load()) == 0; }

// Whether `socket` is connected to the driver host's socket (which the host binds through a path of
// its own to the socket's folder: the name tells).
bool ToTheDriverHost(int socket) {
    const char* host = std::getenv("ZYRUSBDRIVER_SOCKET");
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (host == nullptr || ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sun_family != AF_UNIX)
        return false;
    const auto name = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
    return name(std::string_view(peer.sun_path, strnlen(peer.sun_path, sizeof peer.sun_path))) == name(host);
}

template <typename Function>
Function Next(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    Function found = nullptr;
    std::memcpy(&found, &symbol, sizeof found);
    return found;
}

// Takes the probe's own options off `arguments`; false on one it does not know the value of.
bool Parse(std::vector<char*>& arguments, Options& options) {
    std::vector<char*> kept{arguments.front()};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--idle") {
            options.update = false;
        } else if (argument == "--say-questions") {
            options.sayQuestions = true;
        } else if (argument == "--say-rows") {
            options.sayRows = true;
        } else if (argument == "--replug-when-asked" && i + 2 < arguments.size()) {
            const std::string which = arguments[++i];
            if (which != "plain" && which != "any") return false;
            options.replugWhenAskedPlain = which == "plain";
            options.replugWhenAsked = arguments[++i];
        } else if (argument == "--answer-plain" && hasValue) {
            std::string list = arguments[++i];
            for (std::size_t from = 0; from <= list.size();) {
                const auto comma = std::min(list.find(',', from), list.size());
                const std::string answer = list.substr(from, comma - from);
                if (answer != "yes" && answer != "no") return false;
                options.plainAnswers.push_back(answer == "yes");
                from = comma + 1;
            }
        } else if (argument == "--quit-after-update") {
            options.quitAfterUpdate = true;
        } else if (argument == "--under-way-at" && hasValue) {
            const std::string when = arguments[++i];
            if (when != "blocks" && when != "last-block" && when != "image") return false;
            options.underWayAt = when == "blocks"       ? 10
                                 : when == "last-block" ? 98
                                                        : DFULoader::kPercentImageWritten;
        } else if (argument == "--quit-when-under-way") {
            options.quitWhenUnderWay = true;
        } else if (argument == "--short-waits") {
            options.shortWaits = true;
        } else if (argument == "--say-shown") {
            options.sayShown = true;
        } else if (argument == "--quit-on-file" && hasValue) {
            options.quitFile = arguments[++i];
        } else if (argument == "--raise-while-starting" && hasValue) {
            const std::string name = arguments[++i];
            options.raiseWhileStarting = name == "TERM"  ? SIGTERM
                                         : name == "INT" ? SIGINT
                                         : name == "HUP" ? SIGHUP
                                                         : 0;
            if (options.raiseWhileStarting == 0) return false;
        } else if (argument == "--stuck-work") {
            options.stuckWork = true;
        } else if (argument == "--hammer" && hasValue) {
            options.hammer = arguments[++i];
        } else if (argument == "--exit-while-starting" && hasValue) {
            options.exitWhileStarting = std::atoi(arguments[++i]);
        } else if (argument == "--library-exit" && i + 2 < arguments.size()) {
            options.libraryExitWhere = arguments[++i];
            options.libraryExitStatus = std::atoi(arguments[++i]);
            if (options.libraryExitWhere != "catalogue-read" &&
                options.libraryExitWhere != "pool-while-starting" &&
                options.libraryExitWhere != "thread-when-shown" &&
                options.libraryExitWhere != "host-send-mid-update")
                return false;
        } else if (argument == "--fork-exit" && i + 2 < arguments.size()) {
            options.forkExitWhere = arguments[++i];
            options.forkExitStatus = std::atoi(arguments[++i]);
            if (options.forkExitWhere != "main-when-shown" && options.forkExitWhere != "thread-when-shown" &&
                options.forkExitWhere != "catalogue-read" &&
                options.forkExitWhere != "failed-exec-when-shown" &&
                options.forkExitWhere != "threads-allocating-when-shown")
                return false;
        } else if (argument == "--privileged-stand-in" && hasValue) {
            options.privilegedStandIn = arguments[++i];
        } else if (argument == "--restartable-host-below" && hasValue) {
            options.restartableHostBelow = arguments[++i];
        } else if (argument == "--quit-on-file" || argument == "--raise-while-starting" ||
                   argument == "--under-way-at" || argument == "--replug-when-asked" ||
                   argument == "--answer-plain" || argument == "--hammer" ||
                   argument == "--exit-while-starting" || argument == "--library-exit" ||
                   argument == "--fork-exit" || argument == "--privileged-stand-in" ||
                   argument == "--restartable-host-below") {
            return false;  // its value is missing
        } else {
            kept.push_back(arguments[i]);
        }
    }
    arguments = kept;
    return true;
}

// The threads that bear the program's own name: those of the program and of libraries that name none.
int ThreadsLeft() {
    const auto nameOf = [](const std::filesystem::path& comm) {
        std::string name;
        std::getline(std::ifstream(comm), name);
        return name;
    };
    const std::string own = nameOf("/proc/self/comm");
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
        if (nameOf(task.path() / "comm") == own) ++count;
    return count;
}

// Asks again as soon as the last request is answered, so a request is always under way and, once the
// client has stopped, the asking goes on as fast as the answers come.
void StartHammer(const std::string& url) {
    Named("hammer", std::thread([url] {
              for (;;) {
                  // Counted down once the completion is gone: run, or dropped unrun at the program's end.
                  auto answered = std::make_shared<std::latch>(1);
                  std::shared_ptr<void> whenGone(nullptr, [answered](void*) { answered->count_down(); });
                  platform::http::HttpClient::Shared().Get(
                      url, [whenGone = std::move(whenGone)](const platform::http::Response&) {});
                  answered->wait();
              }
          }))
        .detach();
}

// Chooses the menu's Quit, as the user would; the question it asks is answered by the poll below.
void ChooseQuit() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* quit = window->findChild<QAction*>("MenuItemExit")) {
            quit->trigger();
            return;
        }
    }
}

// What the probe knows of the questions asked.
struct Asking {
    QPointer<QMessageBox> box;  // the box last seen
    bool replugAsked = false;
    enum class Replug { None, Unplugging, Plugging } replugging = Replug::None;
    std::weak_ptr<SimpleDevice> asked;
    std::optional<std::string> askedLatest;
    bool answeredNo = false;
    // The menu's Quit was chosen mid-update: its question is answered No.
    bool quitChosen = false;
    std::string rows;  // as last said
};

std::string OneLine(QString text) { return text.replace('\n', ' ').toStdString(); }

void SayRows(ViewController& controller, std::string& said) {
    std::string rows;
    for (const auto& row : controller.Devices())
        rows += "listed " + row->Name.value_or("") + " | " + row->Version.value_or("") + " | " +
                row->LatestVersion().value_or("") + "\n";
    if (rows.empty()) rows = "listed nothing\n";
    if (rows == said) return;
    said = rows;
    std::printf("%s", rows.c_str());
    std::fflush(stdout);
}

QAbstractButton* ButtonOf(QMessageBox& box, QMessageBox::ButtonRole role) {
    for (QAbstractButton* button : box.buttons())
        if (box.buttonRole(button) == role) return button;
    return nullptr;
}

// Answers the open box as the options say, unless it is to stay open for now.
void Answer(QMessageBox& box, ViewController& controller, Options& options, bool updateClicked,
            Asking& asking) {
    const bool question = box.buttons().size() == 2;
    if (asking.box != &box) {
        asking.box = &box;
        if (question && options.sayQuestions) {
            std::printf("asked %s | %s\n", OneLine(box.text()).c_str(),
                        OneLine(box.informativeText()).c_str());
            std::fflush(stdout);
        }
        const auto rows = controller.Devices();
        QAbstractButton* byDefault = box.defaultButton();
        const bool defaultNo = byDefault && box.buttonRole(byDefault) == QMessageBox::RejectRole;
        if (question && updateClicked && !options.replugWhenAsked.empty() && !asking.replugAsked &&
            !rows.empty() && (defaultNo || !options.replugWhenAskedPlain)) {
            asking.replugAsked = true;
            asking.replugging = Asking::Replug::Unplugging;
            asking.asked = rows.front()->Device->SimpDevice();
            asking.askedLatest = rows.front()->LatestVersion();
            std::error_code ignored;
            for (const char* done : {".unplugged", ".plugged"})
                std::filesystem::remove(options.replugWhenAsked + done, ignored);
            std::ofstream(options.replugWhenAsked) << "unplug\n";
        }
    }
    const std::string& replug = options.replugWhenAsked;
    if (asking.replugging == Asking::Replug::Unplugging) {
        if (!std::filesystem::exists(replug + ".unplugged") || !controller.Devices().empty()) return;
        asking.replugging = Asking::Replug::Plugging;
        std::ofstream(replug) << "plug\n";
    }
    if (asking.replugging == Asking::Replug::Plugging) {
        const auto rows = controller.Devices();
        if (!std::filesystem::exists(replug + ".plugged") || rows.empty() ||
            rows.front()->Device->SimpDevice() == asking.asked.lock() ||
            rows.front()->LatestVersion() != asking.askedLatest)
            return;
        asking.replugging = Asking::Replug::None;
        std::printf("asked, plugged in again\n");
        std::fflush(stdout);
    }
    QAbstractButton* answer = box.defaultButton();
    if (question && std::exchange(asking.quitChosen, false)) {
        answer = ButtonOf(box, QMessageBox::RejectRole);
        std::printf("answered the quit question no\n");
        std::fflush(stdout);
        if (answer != nullptr) answer->click();
        return;
    }
    const bool plain = question && answer && box.buttonRole(answer) == QMessageBox::RejectRole;
    if (plain && !options.plainAnswers.empty()) {
        const bool yes = options.plainAnswers.front();
        options.plainAnswers.erase(options.plainAnswers.begin());
        answer = ButtonOf(box, yes ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        asking.answeredNo = !yes;
    }
    if (answer != nullptr) answer->click();
}

}  // namespace

// Where the probe's library exits are called: every connect and sendmsg of the process comes here first.
extern "C" int connect(int socket, const sockaddr* address, socklen_t length) {
    static const auto next = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    // Each exit is called once: the end's own connects and sends go through.
    if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
        exitOnConnect.load() >= 0 && OnAnotherThread())
        if (const int status = exitOnConnect.exchange(-1); status >= 0) LibrarysExit(status);
    if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
        forkExitOnConnect.load() >= 0 && OnAnotherThread())
        if (const int status = forkExitOnConnect.exchange(-1); status >= 0) ForkAndExit(status, false);
    return next(socket, address, length);
}

extern "C" ssize_t sendmsg(int socket, const msghdr* message, int flags) {
    static const auto next = Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    if (exitOnHostSend.load() >= 0 && OnAnotherThread() && ToTheDriverHost(socket))
        if (const int status = exitOnHostSend.exchange(-1); status >= 0) LibrarysExit(status);
    return next(socket, message, flags);
}

int main(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    Options options;
    if (!Parse(arguments, options)) {
        std::fprintf(stderr, "corvane-updater-probe: bad option\n");
        return 2;
    }
    if (options.shortWaits) {
        using namespace std::chrono_literals;
        DFULoader::SetPacing({.tick = 5ms, .settle = 1s, .verifyReset = 1s, .verifyReturn = 1s});
    }
    if (options.raiseWhileStarting != 0) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, options.raiseWhileStarting);
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        ::kill(::getpid(), options.raiseWhileStarting);
    }
    mainThread = pthread_self();
    if (options.libraryExitWhere == "catalogue-read") exitOnConnect = options.libraryExitStatus;
    if (options.forkExitWhere == "catalogue-read") forkExitOnConnect = options.forkExitStatus;
    if (!options.privilegedStandIn.empty()) {
        auto runner = std::make_shared<platform::system::FakePrivilegedRunner>();
        runner->RunDirectly(options.privilegedStandIn, {});
        platform::system::SetPrivilegedRunner(std::move(runner));
    }
    arguments.push_back(nullptr);
    int count = static_cast<int>(arguments.size()) - 1;
    const int status = RunApplication(
        count, arguments.data(),
        [&options](MainWindowShell& shell) {
            if (options.exitWhileStarting) std::exit(*options.exitWhileStarting);
            if (!options.restartableHostBelow.empty()) {
                updatestest::PutPackagedHost(options.restartableHostBelow);
                DriverChecker::Instance().SetSystemRoot(options.restartableHostBelow);
            }
            if (options.libraryExitWhere == "pool-while-starting")
                platform::GlobalQueue().Async([status = options.libraryExitStatus] { LibrarysExit(status); });
            auto* poll = new QTimer(QApplication::instance());
            QObject::connect(
                poll, &QTimer::timeout,
                [&shell, &options, clicked = std::make_shared<bool>(false), shown = false, quitting = false,
                 underWay = false, session = std::shared_ptr<UpdateSession>(),
                 blocksWritten = std::make_shared<std::atomic<bool>>(false),
                 asking = std::make_shared<Asking>()]() mutable {
                    ViewController& controller = shell.Controller();
                    if (options.sayRows) SayRows(controller, asking->rows);
                    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                        Answer(*box, controller, options, *clicked, *asking);
                        return;
                    }
                    if (asking->answeredNo) {
                        asking->answeredNo = false;
                        const bool running =
                            controller.UpdatingDevice() || DeviceManager::SharedInstance().RunningUpdate();
                        // The record as the No left it, before the next click can take the update up.
                        std::ifstream file(UpdatesUnderWay::FilePath());
                        std::string record((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
                        std::replace(record.begin(), record.end(), '\n', ' ');
                        std::printf("answered no | %s | record %s\n",
                                    running ? "update under way" : "no update", record.c_str());
                        std::fflush(stdout);
                        if (!options.plainAnswers.empty()) {
                            *clicked = false;
                        } else if (options.quitAfterUpdate) {
                            options.update = false;
                            QTimer::singleShot(0, QApplication::instance(), &ChooseQuit);
                        }
                        return;
                    }
                    if (!shown && controller.window() != nullptr && controller.window()->isVisible()) {
                        shown = true;
                        if (!options.hammer.empty()) StartHammer(options.hammer);
                        if (options.stuckWork)
                            platform::GlobalQueue().Async([] {
                                for (;;)
                                    ::pause();
                            });
                        if (options.sayShown) {
                            std::printf("shown %d\n", static_cast<int>(::getpid()));
                            std::fflush(stdout);
                        }
                        if (options.libraryExitWhere == "thread-when-shown")
                            std::thread([status = options.libraryExitStatus] {
                                LibrarysExit(status);
                            }).detach();
                        const int forked = options.forkExitStatus;
                        if (options.forkExitWhere == "main-when-shown") ForkAndExit(forked, false);
                        if (options.forkExitWhere == "failed-exec-when-shown") ForkAndExit(forked, true);
                        if (options.forkExitWhere == "thread-when-shown")
                            std::thread([forked] { ForkAndExit(forked, false); }).join();
                        if (options.forkExitWhere == "threads-allocating-when-shown")
                            ForkWhileThreadsAllocate(forked, kForksWhileThreadsAllocate);
                    }
                    if (!options.quitFile.empty() && shown && !quitting &&
                        std::filesystem::exists(options.quitFile)) {
                        quitting = true;
                        // Later, from the event loop: the question it asks runs a loop of its own, in which
                        // this poll, still at work, would never come again to answer it.
                        QTimer::singleShot(0, QApplication::instance(), &ChooseQuit);
                        return;
                    }
                    if (!options.update) return;
                    if (!*clicked) {
                        if (controller.Devices().empty()) return;
                        controller.SelectRow(0);
                        if (!controller.btnUpdate()->isEnabled()) return;
                        *clicked = true;
                        // From the main queue, behind what the selection shows (its title); a row gone
                        // meanwhile is clicked once it is offered again.
                        platform::MainQueue().Async([&shell, clicked] {
                            ViewController& shown = shell.Controller();
                            if (shown.Devices().empty() || !shown.btnUpdate()->isEnabled()) {
                                *clicked = false;
                                return;
                            }
                            const auto& row = *shown.Devices().front();
                            std::printf("offered %s | %s | %s | %s\n", row.Name.value_or("").c_str(),
                                        row.Version.value_or("").c_str(),
                                        row.LatestVersion().value_or("").c_str(),
                                        shown.lbTitle()->text().toStdString().c_str());
                            std::fflush(stdout);
                            shown.btnUpdate()->click();
                        });
                        return;
                    }
                    const auto updating = controller.UpdatingDevice();
                    if (updating && !session) {
                        session = DeviceManager::SharedInstance().UpdateOf(updating);
                        // In the middle of the download: the download step reports blocks written to
                        // the headset (the bar still shows the step before until it does).
                        if (session)
                            session->AddObserver(
                                [blocksWritten, at = options.underWayAt](const UpdateReport& report) {
                                    if (report.kind == UpdateReport::Kind::Progress &&
                                        report.status.State == DfuState::Downloading &&
                                        report.status.Percent >= at)
                                        *blocksWritten = true;
                                });
                    }
                    if (!underWay && *blocksWritten) {
                        std::printf("update under way %d\n", static_cast<int>(::getpid()));
                        std::fflush(stdout);
                        underWay = true;
                        if (options.libraryExitWhere == "host-send-mid-update")
                            exitOnHostSend = options.libraryExitStatus;
                        if (!options.quitAfterUpdate) options.update = false;
                        if (options.quitWhenUnderWay) {
                            asking->quitChosen = true;
                            // From the event loop: the question runs a loop of its own, which this poll
                            // answers.
                            QTimer::singleShot(0, QApplication::instance(), &ChooseQuit);
                        }
                    }
                    // Ended, and shown: the window has let the update go. What it shows of the end it
                    // shows from the main queue, which runs in order, so the title is read after it.
                    if (options.quitAfterUpdate && session && !updating &&
                        session->Outcome() != UpdateOutcome::Running) {
                        options.update = false;
                        platform::MainQueue().Async([&shell, outcome = session->Outcome()] {
                            ViewController& shown = shell.Controller();
                            const auto rows = shown.Devices();
                            std::printf("update ended %s | %s | %s\n", UpdateOutcomeName(outcome),
                                        shown.lbTitle()->text().toStdString().c_str(),
                                        rows.empty() ? "" : rows.front()->Version.value_or("").c_str());
                            std::fflush(stdout);
                            ChooseQuit();
                        });
                    }
                });
            poll->start(50);
        },
        [](int) {
            std::printf("threads left %d\n", ThreadsLeft());
            std::fflush(stdout);
        });
    return status;
}
