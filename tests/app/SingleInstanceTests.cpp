#include <gtest/gtest.h>

#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/SingleInstance.h"
#include "platform/dispatch/Clock.h"
#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"

namespace {

using testsupport::kPatienceMs;

namespace fs = std::filesystem;
using Role = SingleInstance::Role;

// On a fake clock, lets the pause a waiter sleeps through pass: the clock moves to the earliest
// deadline waited for, never past it. A wait with no deadline is left alone.
void LetPausePass(platform::FakeClock& clock) {
    const auto next = clock.NextWaiterDeadline();
    if (!next || *next == platform::TimePoint::max()) return;
    const auto now = clock.Now();
    if (*next > now) clock.Advance(*next - now);
}

// Runs the hand-over of `second` on a thread while this thread serves the first instance's events.
// On a fake clock the pauses between its tries pass as it waits them out, so a hand-over that keeps
// failing spends its patience and ends, as it does in real time, instead of waiting for ever.
::testing::AssertionResult HandOverWhileServing(const SingleInstance& second,
                                                const std::function<void()>& meanwhile = {}) {
    const auto clock = std::dynamic_pointer_cast<platform::FakeClock>(platform::GetClock());
    std::atomic<bool> done{false};
    bool answered = false;
    std::string why;
    std::thread start([&] {
        answered = second.HandOver(&why);
        done = true;
    });
    if (meanwhile) meanwhile();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            if (done) return true;
            if (clock) LetPausePass(*clock);
            return false;
        },
        kPatienceMs));
    start.join();
    if (!answered) return ::testing::AssertionFailure() << "the hand-over failed: " << why;
    return ::testing::AssertionSuccess();
}

unsigned ModeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(SingleInstanceTest, ASecondStartHandsOverToTheFirstInsteadOfRunning) {
    testsupport::TemporaryFolder folder;
    ::chmod(folder.Path().c_str(), 0700);
    int reopened = 0;
    SingleInstance first(folder.Path(), "key");
    ASSERT_EQ(first.Claim(), Role::First);
    ASSERT_TRUE(first.Serve([&] { ++reopened; }));
    EXPECT_EQ(ModeOf(first.LockPath()), 0600u);

    SingleInstance second(folder.Path(), "key");
    EXPECT_EQ(second.Claim(), Role::Second);
    EXPECT_TRUE(HandOverWhileServing(second));
    EXPECT_EQ(reopened, 1);

    // Another data folder is another application.
    SingleInstance other(folder.Path(), "other-key");
    EXPECT_EQ(other.Claim(), Role::First);
}

TEST(SingleInstanceTest, ASecondStartWaitsForAFirstThatIsStillStarting) {
    testsupport::TemporaryFolder folder;
    ::chmod(folder.Path().c_str(), 0700);
    const auto clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
    struct Restore {
        ~Restore() { platform::SetClock(nullptr); }
    } restore;
    int reopened = 0;
    SingleInstance first(folder.Path(), "key");
    ASSERT_EQ(first.Claim(), Role::First);
    SingleInstance second(folder.Path(), "key");
    ASSERT_EQ(second.Claim(), Role::Second);
    // The first listens only once its application object exists, a moment after it took the lock:
    // the second has found nobody listening and waits to ask again when the first begins to.
    EXPECT_TRUE(HandOverWhileServing(second, [&] {
        EXPECT_TRUE(QTest::qWaitFor([&] { return clock->NextWaiterDeadline().has_value(); }, kPatienceMs));
        EXPECT_TRUE(first.Serve([&] { ++reopened; }));
    }));
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstanceTest, TheFirstStartAfterOneThatEndedTakesOver) {
    testsupport::TemporaryFolder folder;
    ::chmod(folder.Path().c_str(), 0700);
    {
        SingleInstance ended(folder.Path(), "key");
        ASSERT_EQ(ended.Claim(), Role::First);
        ASSERT_TRUE(ended.Serve([] {}));
    }
    SingleInstance next(folder.Path(), "key");
    EXPECT_EQ(next.Claim(), Role::First);
    EXPECT_TRUE(next.Serve([] {})) << "a socket left behind is replaced";
    SingleInstance nobody(folder.Path(), "missing");
    EXPECT_FALSE(nobody.HandOver()) << "no instance answers";
}

// Another user who could place the lock or its folder could make every start end at once.
TEST(SingleInstanceTest, ALockPlaceOthersCouldHaveMadeIsNotUsed) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& root)> prepare;  // the folder handed in
    };
    const Case cases[] = {
        {"a folder everyone may write to",
         [](const std::string& root) {
             fs::create_directory(root + "/open");
             ::chmod((root + "/open").c_str(), 01777);
             return root + "/open";
         }},
        {"a link to a private folder",
         [](const std::string& root) {
             fs::create_directory(root + "/real");
             ::chmod((root + "/real").c_str(), 0700);
             fs::create_directory_symlink(root + "/real", root + "/link");
             return root + "/link";
         }},
        {"a lock that is a link to a file elsewhere",
         [](const std::string& root) {
             fs::create_directory(root + "/private");
             ::chmod((root + "/private").c_str(), 0700);
             std::ofstream(root + "/victim") << "keep";
             fs::create_symlink(root + "/victim", root + "/private/corvane-updater-key.lock");
             return root + "/private";
         }},
        {"a lock that is a folder",
         [](const std::string& root) {
             fs::create_directories(root + "/busy/corvane-updater-key.lock");
             ::chmod((root + "/busy").c_str(), 0700);
             return root + "/busy";
         }},
    };
    for (const Case& c : cases) {
        testsupport::TemporaryFolder root;
        SingleInstance instance(c.prepare(root.Path()), "key");
        EXPECT_EQ(instance.Claim(), Role::Alone) << c.what;
        EXPECT_FALSE(instance.Serve([] {})) << c.what;
        if (fs::exists(root.Path() + "/victim")) {
            std::ifstream victim(root.Path() + "/victim");
            std::string content;
            victim >> content;
            EXPECT_EQ(content, "keep") << c.what;
        }
    }
}

TEST(SingleInstanceTest, ALockFileOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock to another user";
    testsupport::TemporaryFolder folder;
    ::chmod(folder.Path().c_str(), 0700);
    const std::string lock = folder.Path() + "/corvane-updater-key.lock";
    std::ofstream(lock) << "";
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    SingleInstance instance(folder.Path(), "key");
    EXPECT_EQ(instance.Claim(), Role::Alone);
}

class SingleInstanceFolderTest : public testsupport::CorvaneTest {};

TEST_F(SingleInstanceFolderTest, TheLockLivesInTheDataFolderAndTheSocketInThePrivateRuntimeFolderElseThere) {
    const std::string ownFolder = platform::store::LibraryFolder() + "/Corvane/Corvane Updater/instance";
    const std::string runtime = Root() + "/runtime";
    fs::create_directory(runtime);
    const std::string shared = Root() + "/shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    const std::string otherUsers = Root() + "/other-user";
    fs::create_directory(otherUsers);
    ::chmod(otherUsers.c_str(), 0700);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(otherUsers.c_str(), 65534, 65534), 0);
    }

    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::string expected;
    };
    const Case cases[] = {
        {"the runtime folder", runtime, runtime},
        {"no runtime folder (su, cron)", std::nullopt, ownFolder},
        {"a runtime folder open to others", shared, ownFolder},
        {"a relative runtime folder", std::string("runtime"), ownFolder},
        {"another user's runtime folder", otherUsers, root ? ownFolder : otherUsers},
    };
    for (const Case& c : cases) {
        ::chmod(runtime.c_str(), 0700);
        testsupport::EnvironmentStandIn environment("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(SingleInstance::DefaultFolder(), c.expected) << c.what;
        EXPECT_EQ(SingleInstance::DefaultPlaces().lockFolder, ownFolder) << c.what;
    }
    EXPECT_EQ(ModeOf(ownFolder), 0700u);

    // A folder of ours that was left open is closed again; a file in its place is refused.
    ::chmod(ownFolder.c_str(), 0755);
    {
        testsupport::EnvironmentStandIn environment("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(SingleInstance::DefaultFolder(), ownFolder);
    }
    EXPECT_EQ(ModeOf(ownFolder), 0700u);
    fs::remove_all(ownFolder);
    std::ofstream(ownFolder) << "";
    testsupport::EnvironmentStandIn environment("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(SingleInstance::DefaultFolder(), std::nullopt);
}

// A socket address holds 107 characters: a deep runtime or data folder must not cost the single
// instance. Each case is the whole of a start and a second start on the application's own places.
TEST_F(SingleInstanceFolderTest, ASecondStartHandsOverWhateverTheLengthOfTheFolders) {
    const std::string deep = "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    const std::string runtime = Root() + deep + "/runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::optional<std::string> placesRoot;  // a deeper root for the data folder
    };
    const Case cases[] = {
        {"a short runtime folder", Root(), std::nullopt},
        {"a runtime folder too long for a socket address", runtime, std::nullopt},
        {"no runtime folder and a deep data folder", std::nullopt, Root() + deep},
    };
    for (const Case& c : cases) {
        if (c.placesRoot) platform::store::SetRootForTesting(c.placesRoot);
        testsupport::EnvironmentStandIn environment("XDG_RUNTIME_DIR", c.runtime);
        int reopened = 0;
        SingleInstance first(SingleInstance::DefaultPlaces());
        ASSERT_EQ(first.Claim(), Role::First) << c.what;
        ASSERT_TRUE(first.Serve([&] { ++reopened; })) << c.what << ": " << first.Why();
        EXPECT_LT(first.SocketPath().size(), 108u) << c.what;
        const std::string socketFolder = fs::path(first.SocketPath()).parent_path().string();
        EXPECT_EQ(ModeOf(socketFolder), 0700u) << c.what;

        SingleInstance second(SingleInstance::DefaultPlaces());
        ASSERT_EQ(second.Claim(), Role::Second) << c.what;
        EXPECT_EQ(second.SocketPath(), first.SocketPath()) << c.what;
        EXPECT_TRUE(HandOverWhileServing(second)) << c.what;
        EXPECT_EQ(reopened, 1) << c.what;
        if (c.placesRoot) platform::store::SetRootForTesting(Root());
    }
}

// After su, or from a shell without a session, one start has no runtime folder and the other has
// one: both run on one data folder, so the second finds the first wherever the first listens.
TEST_F(SingleInstanceFolderTest, ASecondStartHandsOverWhateverItsRuntimeFolder) {
    const std::string runtime = Root() + "/runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    struct Case {
        const char* what;
        std::optional<std::string> firstRuntime;
        std::optional<std::string> secondRuntime;
    };
    const Case cases[] = {
        {"the first without a runtime folder, the second with one", std::nullopt, runtime},
        {"the first with a runtime folder, the second without", runtime, std::nullopt},
    };
    for (const Case& c : cases) {
        int reopened = 0;
        // Not an optional: GCC 12 takes the optional inside it for uninitialised once it inlines.
        auto environment =
            std::make_unique<testsupport::EnvironmentStandIn>("XDG_RUNTIME_DIR", c.firstRuntime);
        SingleInstance first(SingleInstance::DefaultPlaces());
        ASSERT_EQ(first.Claim(), Role::First) << c.what;
        ASSERT_TRUE(first.Serve([&] { ++reopened; })) << c.what << ": " << first.Why();

        environment.reset();
        environment = std::make_unique<testsupport::EnvironmentStandIn>("XDG_RUNTIME_DIR", c.secondRuntime);
        SingleInstance second(SingleInstance::DefaultPlaces());
        ASSERT_EQ(second.Claim(), Role::Second) << c.what;
        EXPECT_NE(second.SocketPath(), first.SocketPath()) << c.what << ": it would listen elsewhere";
        EXPECT_TRUE(HandOverWhileServing(second)) << c.what;
        EXPECT_EQ(reopened, 1) << c.what;

        // A first it cannot reach (its socket gone, or on another machine that shares the folder)
        // still keeps the second from running, and the second says why.
        ::unlink(first.SocketPath().c_str());
        SingleInstance third(SingleInstance::DefaultPlaces());
        ASSERT_EQ(third.Claim(), Role::Second) << c.what;
        std::string why;
        EXPECT_FALSE(third.HandOver(&why, 0)) << c.what;
        EXPECT_NE(why.find(first.LockPath()), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(first.SocketPath()), std::string::npos) << c.what << ": " << why;
    }
}

// Where the short folder cannot be had, the first says why it does not serve and a second start says
// why it ended.
TEST(SingleInstanceTest, AStartThatCannotServeSaysWhyAndSoDoesTheSecond) {
    testsupport::TemporaryFolder root;
    const std::string deep = root.Path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    const std::string notAFolder = root.Path() + "/short";
    std::ofstream(notAFolder) << "";

    SingleInstance first(deep, "key", notAFolder);
    ASSERT_EQ(first.Claim(), Role::First);
    EXPECT_FALSE(first.Serve([] {}));
    EXPECT_NE(first.Why().find(notAFolder), std::string::npos) << first.Why();

    SingleInstance second(deep, "key", notAFolder);
    ASSERT_EQ(second.Claim(), Role::Second);
    std::string why;
    EXPECT_FALSE(second.HandOver(&why, 0));
    EXPECT_NE(why.find(second.SocketPath()), std::string::npos) << why;
}

}  // namespace
