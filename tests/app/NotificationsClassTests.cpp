#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/NotificationsClass.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

using testsupport::kPatience;

// Records every banner with the clock's time when it was handed over.
class RecordingCentre final : public BannerCentre {
  public:
    void Present(const Banner& banner) override {
        std::lock_guard guard(mutex_);
        shown_.push_back({banner, platform::Now()});
    }
    std::size_t Count() const {
        std::lock_guard guard(mutex_);
        return shown_.size();
    }
    std::pair<Banner, platform::TimePoint> At(std::size_t index) const {
        std::lock_guard guard(mutex_);
        return shown_.at(index);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Banner, platform::TimePoint>> shown_;
};

class NotificationsClassTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        centre_ = std::make_shared<RecordingCentre>();
        queue_ = NotificationsClass::Create(centre_);
        start_ = platform::Now();
    }
    void TearDown() override {
        queue_.reset();
        CorvaneTest::TearDown();
    }
    // Moves the clock and lets the main run loop serve what became due.
    void Advance(platform::Duration by) {
        Clock().Advance(by);
        platform::RunLoop::Main().RunPending();
    }
    double SecondsAt(std::size_t index) const {
        return std::chrono::duration<double>(centre_->At(index).second - start_).count();
    }

    std::shared_ptr<RecordingCentre> centre_;
    std::shared_ptr<NotificationsClass> queue_;
    platform::TimePoint start_;
};

TEST_F(NotificationsClassTest, AnEmptyQueuePollsOnceASecond) {
    EXPECT_TRUE(queue_->IsPolling());
    for (int second = 0; second < 3; ++second) {
        Advance(1s);
        // The poll's delivery finds nothing and the next poll is armed again.
        ASSERT_TRUE(RunMainUntil([&] { return queue_->IsPolling(); }, kPatience));
    }
    EXPECT_EQ(centre_->Count(), 0u);
}

TEST_F(NotificationsClassTest, BannersAreShownOneAtATimeSixSecondsApartInOrder) {
    queue_->AddNotification({"Corvane Updater", "first"});
    queue_->AddNotification({"Corvane Updater", "second"});
    queue_->AddNotification({"Corvane Updater", "third"});

    Advance(1s);  // the poll starts a delivery
    ASSERT_TRUE(Eventually([&] { return centre_->Count() == 1; }, kPatience));
    Clock().Advance(6s);
    ASSERT_TRUE(Eventually([&] { return centre_->Count() == 2; }, kPatience));
    // A banner added during the delivery is shown in it, 6 s after the one before.
    queue_->AddNotification({"Corvane Updater", "fourth"});
    Clock().Advance(6s);
    ASSERT_TRUE(Eventually([&] { return centre_->Count() == 3; }, kPatience));
    Clock().Advance(6s);
    ASSERT_TRUE(Eventually([&] { return centre_->Count() == 4; }, kPatience));
    EXPECT_EQ(SecondsAt(0), 1.0);
    EXPECT_EQ(SecondsAt(1), 7.0);
    EXPECT_EQ(SecondsAt(2), 13.0);
    EXPECT_EQ(SecondsAt(3), 19.0);
    const char* texts[] = {"first", "second", "third", "fourth"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(centre_->At(i).first.informativeText, texts[i]);
        EXPECT_EQ(centre_->At(i).first.title, "Corvane Updater");
    }

    // The last banner's 6 s end the delivery; the next poll comes a second later.
    EXPECT_FALSE(queue_->IsPolling());
    Clock().Advance(6s);
    ASSERT_TRUE(RunMainUntil([&] { return queue_->IsPolling(); }, kPatience));
    EXPECT_EQ(queue_->QueuedCount(), 0u);
    queue_->AddNotification({"Corvane Updater", "later"});
    Advance(1s);
    ASSERT_TRUE(Eventually([&] { return centre_->Count() == 5; }, kPatience));
    EXPECT_EQ(SecondsAt(4), 26.0);
    Clock().Advance(6s);
    ASSERT_TRUE(RunMainUntil([&] { return queue_->IsPolling(); }, kPatience));
}

// The application's queue lives to the end of the process; the centre it shows its banners in, and the
// bus connection that one holds, go when the program's end sets none.
TEST_F(NotificationsClassTest, TheApplicationsQueueLetsGoOfItsCentreWhenNoneIsSet) {
    auto centre = std::make_shared<RecordingCentre>();
    NotificationsClass::SetCentre(centre);
    NotificationsClass& queue = NotificationsClass::SharedInstance();
    queue.AddNotification({"Corvane Updater", "shown"});
    Advance(1s);
    ASSERT_TRUE(Eventually([&] { return centre->Count() == 1; }, kPatience));
    // The delivery is over once the next poll is armed.
    Clock().Advance(6s);
    ASSERT_TRUE(RunMainUntil([&] { return queue.IsPolling(); }, kPatience));

    const std::weak_ptr<RecordingCentre> held = centre;
    centre.reset();
    NotificationsClass::SetCentre(nullptr);
    EXPECT_TRUE(held.expired());
}

}  // namespace
