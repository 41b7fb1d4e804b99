#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <thread>

#include "app/SingleInstance.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Waits for work on other threads; only a test that fails ever waits this long.
constexpr std::chrono::seconds kPatience{60};
constexpr int kPatienceMs = 60000;

TEST(SingleInstanceTest, ASecondStartHandsOverToTheFirstInsteadOfRunning) {
    testsupport::TemporaryFolder folder;
    int reopened = 0;
    SingleInstance first(folder.Path(), "key");
    ASSERT_TRUE(first.Claim([&] { ++reopened; }));

    SingleInstance second(folder.Path(), "key");
    EXPECT_FALSE(second.Claim([] {}));
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    // The second start waits for the answer while the first serves it on its event loop.
    std::thread start([&] {
        answered = second.HandOver();
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kPatienceMs));
    start.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(reopened, 1);

    // Another data folder is another application.
    SingleInstance other(folder.Path(), "other-key");
    EXPECT_TRUE(other.Claim([] {}));
}

TEST(SingleInstanceTest, TheFirstStartAfterOneThatEndedTakesOver) {
    testsupport::TemporaryFolder folder;
    {
        SingleInstance ended(folder.Path(), "key");
        ASSERT_TRUE(ended.Claim([] {}));
    }
    SingleInstance next(folder.Path(), "key");
    EXPECT_TRUE(next.Claim([] {}));
    SingleInstance nobody(folder.Path(), "missing");
    EXPECT_FALSE(nobody.HandOver()) << "no instance answers";
}

}  // namespace
