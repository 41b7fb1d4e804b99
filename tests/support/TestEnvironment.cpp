#include "tests/support/TestEnvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/dispatch/End.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"

extern char** environ;

namespace testsupport {

TemporaryFolder::TemporaryFolder() {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
    // writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Also gone when the process ends without destructors (a program's end cut short, exit() called by a
    // library), as the programs of the tests and the worlds they start may.
    endToken_ = platform::RemoveFolderAtEnd(path_);
}

TemporaryFolder::~TemporaryFolder() {
    platform::ForgetFolderAtEnd(endToken_);
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

FileStamp StampOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<std::int64_t>(info.st_ino), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

std::string ReadText(const std::filesystem::path& path) {
    return platform::store::ReadFile(path).value_or(std::string());
}

// GoogleTest finds this by argument-dependent lookup and uses it to show stamps in failure
// messages.
void PrintTo(const FileStamp& stamp, std::ostream* out) {
    *out << "inode " << stamp.inode << " at " << stamp.seconds << "." << stamp.nanoseconds;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    // The condition is tested before the deadline, so a guard of 0 ms still gets one check, and a
    // condition that holds late still counts as true.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool ReturnsWithoutAWriter(const std::vector<std::string>& pipes, const std::function<void()>& call) {
    for (const auto& pipe : pipes) {
        if (::mkfifo(pipe.c_str(), 0600) != 0) {
            ADD_FAILURE() << "no pipe at " << pipe << ": " << std::strerror(errno);
            return false;
        }
    }
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    // Written by the watching thread under the mutex; the final read needs no lock because it
    // follows the join.
    bool letGo = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        if (returned.wait_for(lock, kPatience, [&] { return done; })) return;
        letGo = true;
        // The call waits for a writer: each pipe is opened for writing and closed at once, which the
        // call reads as an empty file, until it returns.
        while (!done) {
            // The lock is dropped while the pipes are opened, so that the calling thread can set
            // `done` meanwhile.
            lock.unlock();
            for (const auto& pipe : pipes) {
                // With O_NONBLOCK, opening a pipe nobody reads fails at once instead of blocking
                // this thread, and the next round, 10 ms later, tries again.
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            lock.lock();
            returned.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
        }
    });
    call();
    {
        std::lock_guard guard(mutex);
        done = true;
    }
    returned.notify_all();
    watch.join();
    return !letGo;
}

void CorvaneTest::SetUp() {
    root_ = std::make_unique<TemporaryFolder>();
    platform::store::SetRootForTesting(root_->Path());
    std::filesystem::create_directories(root_->Path() + "/home");
    std::filesystem::create_directories(root_->Path() + "/data");
    std::filesystem::create_directories(root_->Path() + "/config");
    // Reopened only after the root has moved, so that the defaults come from this test's folder.
    platform::store::UserDefaults::Standard().Reopen();
    clock_ = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock_);
}

void CorvaneTest::TearDown() {
    platform::SetClock(nullptr);
    // Work the test left queued runs while its root is still set and its folder exists; the folder
    // goes last, after the defaults are reopened elsewhere.
    platform::RunLoop::Main().RunPending();
    platform::store::SetRootForTesting(std::nullopt);
    platform::store::UserDefaults::Standard().Reopen();
    root_.reset();
}

bool CorvaneTest::RunMainUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard) {
    return platform::RunLoop::Main().RunUntil(condition, guard);
}

std::vector<char*> ExecVector(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (auto& word : words)
        pointers.push_back(word.data());
    // exec finds the end of the list by this null: two words give three pointers.
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> InheritedEnvironment() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    return environment;
}

void UsePlacesBelow(const std::string& root) {
    for (const auto& [name, folderName] : kUserPlaces) {
        const std::string folder = root + "/" + folderName;
        std::error_code error;
        std::filesystem::create_directory(folder, error);
        ::chmod(folder.c_str(), 0700);
        ::setenv(name, folder.c_str(), 1);
    }
}

EnvironmentStandIn::EnvironmentStandIn(const char* name, std::optional<std::string> value)
    : name_(name), before_(platform::store::SetEnvironmentForTesting(name, value.value_or(""))) {}

EnvironmentStandIn::~EnvironmentStandIn() { platform::store::SetEnvironmentForTesting(name_, before_); }

}  // namespace testsupport
