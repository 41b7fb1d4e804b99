#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace testsupport {

// A fresh temporary folder, removed with everything in it when the object goes, or when the process ends
// without destructors (platform::ExitWithoutDestructors).
class TemporaryFolder {
  public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::uint64_t endToken_ = 0;
};

// A file's inode and modification time: a write shows in the time, a replacement in the inode (which
// the file system may hand out again, so the time counts too). All zero when there is no file.
struct FileStamp {
    std::int64_t inode = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& path);
// The whole of a file; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

// The words as exec takes them: pointers into `words`, which must outlive them, then a null.
std::vector<char*> ExecVector(std::vector<std::string>& words);

// This process's environment, as exec takes it.
std::vector<std::string> InheritedEnvironment();

// The environment variables that name a user's own places (the home folder and the XDG folders), each
// with the name of the folder UsePlacesBelow gives it.
inline constexpr std::pair<const char*, const char*> kUserPlaces[] = {{"HOME", "home"},
                                                                      {"XDG_CONFIG_HOME", "config"},
                                                                      {"XDG_DATA_HOME", "data"},
                                                                      {"XDG_CACHE_HOME", "cache"},
                                                                      {"XDG_STATE_HOME", "state"},
                                                                      {"XDG_RUNTIME_DIR", "runtime"}};
// Points every one of kUserPlaces at a folder of its own below `root` (private, as a session's runtime
// folder is), so that nothing this process or its children run can reach the user's own settings, data
// or autostart entries. Called before any thread starts.
void UsePlacesBelow(const std::string& root);

// From here on the process's environment stays as it is: setenv, unsetenv, putenv and clearenv, from
// the tests or any library, end the process, naming the caller. Other threads (the C library's, GLib's,
// umockdev's preload on every file call) read the environment without a lock, and a change beside them
// can make them follow a freed pointer. The tests' main has it called once the program's test
// environments are set up, before the first test.
void FreezeEnvironment();

// Stands `value` (none: not set) in for the environment variable `name` as the program reads it
// (platform::store::Environment) while the object lives, the process's own environment untouched. A
// program a test starts gets what it needs in its own environment (SpawnTied's `envp`).
class EnvironmentStandIn {
  public:
    EnvironmentStandIn(const char* name, std::optional<std::string> value);
    ~EnvironmentStandIn();
    EnvironmentStandIn(const EnvironmentStandIn&) = delete;
    EnvironmentStandIn& operator=(const EnvironmentStandIn&) = delete;

  private:
    const char* name_;
    std::optional<std::string> before_;
};

void PrintTo(const FileStamp& stamp, std::ostream* out);

// How long a test waits in real time for work on other threads before it fails: far beyond what the
// work takes in a loaded sanitizer build, so reached only when the work never ends.
inline constexpr std::chrono::seconds kPatience{60};
inline constexpr int kPatienceMs = 60000;

// Waits in real time, polling, until `condition` holds; for effects that happen on other threads. The
// guard only ends a wait for a state that never comes: what must not happen is checked against a
// marker that shows it would have, never by waiting for it.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds guard = kPatience);

// Makes a pipe (FIFO) at each of `pipes`, with nobody at its other end, and runs `call` on this thread.
// True when the call returned by itself. A call that waits for a writer is let go after the patience
// (the pipes are then opened for writing and closed, which it reads as empty files), and the answer is
// false.
bool ReturnsWithoutAWriter(const std::vector<std::string>& pipes, const std::function<void()>& call);

// Every place of the program below a fresh temporary folder, and a fake clock that moves only when
// the test says so.
class CorvaneTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    platform::FakeClock& Clock() { return *clock_; }
    const std::shared_ptr<platform::FakeClock>& SharedClock() const { return clock_; }
    const std::string& Root() const { return root_->Path(); }
    // Serves the main run loop on the test's thread until `condition` holds.
    bool RunMainUntil(const std::function<bool()>& condition, std::chrono::milliseconds guard = kPatience);

  private:
    std::unique_ptr<TemporaryFolder> root_;
    std::shared_ptr<platform::FakeClock> clock_;
};

}  // namespace testsupport
