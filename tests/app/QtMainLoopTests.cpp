/*
 * Checks that blocks put on the platform's main queue, and timers on its main run loop, are served
 * by Qt's event loop on the GUI thread, also while a modal dialog runs a loop of its own. The
 * fixture puts QtMainLoop in place around each test. A test queues its work first and then lets Qt
 * turn, through a dialog's exec or QTest::qWaitFor. Blocks write to locals of the test by
 * reference, so a test has to see them done before it returns.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/QtMainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;

namespace {

using testsupport::kPatienceMs;

class QtMainLoopTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        QtMainLoop::Install();
    }
    void TearDown() override {
        QtMainLoop::Uninstall();
        CorvaneTest::TearDown();
    }
};

struct Ran {
    int index;
    bool onGuiThread;
    bool whileModal;
};

TEST_F(QtMainLoopTest, BlocksQueuedFromAWorkerRunOnTheGuiThreadInOrderWhileAModalDialogIsOpen) {
    QDialog dialog;
    std::mutex mutex;
    std::vector<Ran> ran;
    std::thread worker;
    constexpr int kBlocks = 200;
    // The timer fires once exec turns the loop, so the worker queues its blocks with the dialog
    // already open.
    QTimer::singleShot(0, &dialog, [&] {
        worker = std::thread([&] {
            for (int i = 0; i < kBlocks; ++i) {
                platform::MainQueue().Async([&, i] {
                    // Blocks that wrongly ran on several threads would still leave a whole vector,
                    // and onGuiThread could then report them.
                    std::lock_guard guard(mutex);
                    ran.push_back(
                        {i, platform::RunLoop::IsMainThread(), QApplication::activeModalWidget() == &dialog});
                });
            }
            // Queued behind the 200 blocks, so the dialog closes after them; a block overtaken by
            // this one would note whileModal as false.
            platform::MainQueue().Async([&] { dialog.accept(); });
        });
    });
    dialog.exec();
    // The accepting block runs on this thread after the timer's callback returned, so worker is
    // already assigned here.
    worker.join();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(ran[i].index, i);
        EXPECT_TRUE(ran[i].onGuiThread);
        EXPECT_TRUE(ran[i].whileModal) << "block " << i << " waited for the dialog to close";
    }
}

TEST_F(QtMainLoopTest, AModalDialogOpenedByABlockLetsTheBlocksBehindItRunInOrder) {
    // The first block opens a modal dialog; those queued behind it, before and after it opened,
    // run inside the dialog's loop in queue order, and the last one closes it.
    std::vector<int> order;
    QDialog* open = nullptr;
    platform::MainQueue().Async([&] {
        QDialog dialog;
        open = &dialog;
        // Only a guard against hanging when the blocks behind do not run.
        QTimer::singleShot(kPatienceMs, &dialog, &QDialog::reject);
        order.push_back(1);
        std::thread([] { platform::MainQueue().Async([] {}); }).join();
        dialog.exec();
        order.push_back(5);
        open = nullptr;
    });
    platform::MainQueue().Async([&] { order.push_back(2); });
    platform::MainQueue().Async([&] { order.push_back(3); });
    // This block queues 4 from another thread while the dialog is open, so 4 lands behind 2 and 3.
    // Its accept lets exec return in the first block, which then adds 5.
    platform::MainQueue().Async([&] {
        std::thread([&] {
            platform::MainQueue().Async([&] {
                order.push_back(4);
                if (open != nullptr) open->accept();
            });
        }).join();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 5; }, kPatienceMs));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(QtMainLoopTest, MainRunLoopTimersFireFromTheQtLoopWhenTheirClockTimeHasCome) {
    int fired = 0;
    platform::Timer timer(platform::RunLoop::Main(), 2s, false, [&] { ++fired; });
    timer.Start();
    // After this step 1 s of the 2 s is still missing, so fired must be 0; the second step
    // completes it.
    Clock().Advance(1s);
    QtMainLoop::Wake();
    // The pass that runs a block queued now also runs every timer whose time has come.
    bool served = false;
    platform::MainQueue().Async([&] { served = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return served; }, kPatienceMs));
    EXPECT_EQ(fired, 0);
    Clock().Advance(1s);
    QtMainLoop::Wake();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, kPatienceMs));
}

}  // namespace
