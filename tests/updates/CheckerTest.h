#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/AvailableUpdate.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/system/PrivilegedRunner.h"
#include "platform/system/WebAddress.h"
#include "tests/service/ServiceTest.h"
#include "updates/UpdateNotificationWindow.h"

namespace updatestest {

// A notice window that records what it was asked to show; the test reports its closing itself.
class RecordingNotices {
  public:
    struct Shown {
        std::shared_ptr<AvailableUpdate> update;
        bool isOpenManually = false;
        bool isNullPassed = false;
    };

    UpdateNotificationFactory Factory() {
        return [this] { return std::make_shared<Window>(*this); };
    }
    std::vector<Shown> Notices() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::size_t Count() const { return Notices().size(); }
    Shown Last() const { return Notices().back(); }

  private:
    class Window final : public UpdateNotificationWindow {
      public:
        explicit Window(RecordingNotices& owner) : owner_(owner) {}
        void UpdateNotification(const std::shared_ptr<AvailableUpdate>& update, bool isOpenManually,
                                bool isNullPassed) override {
            std::lock_guard lock(owner_.mutex_);
            owner_.shown_.push_back({update, isOpenManually, isNullPassed});
        }

      private:
        RecordingNotices& owner_;
    };

    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
};

// The desktop's opener of web addresses, recording and answering as told.
class RecordingOpener final : public platform::system::UrlOpener {
  public:
    bool Open(const std::string& address) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(address);
        return succeeds_;
    }
    void SetSucceeds(bool succeeds) {
        std::lock_guard lock(mutex_);
        succeeds_ = succeeds;
    }
    std::vector<std::string> Opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    bool succeeds_ = true;
};

// The service test's world (fixture catalogue over HTTPS, fake clock, recording announcer) with the
// privileged runner, the web-address opener and the notice windows replaced.
class CheckerTest : public servicetest::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        Info().SetUserForbidAppUpdate(true);  // the read's own offer of the last update stays out of the way
        platform::system::SetPrivilegedRunner(runner_);
        platform::system::SetUrlOpener(opener_);
        // The client's own re-read stays out of the way of the days these tests move the clock by.
        ServeChanged("GetApplicationSettingsDto", "\"DatabaseCheckOption\": 900",
                     "\"DatabaseCheckOption\": 1000000000", "\"Current release\"");
        AnnounceBy(1);
    }
    void TearDown() override {
        platform::system::SetPrivilegedRunner(nullptr);
        platform::system::SetUrlOpener(nullptr);
        ServiceTest::TearDown();
    }

    // Reads the catalogue from the fixture service into the client.
    void ReadCatalogue() {
        client_->ReadDatabase(false);
        ASSERT_TRUE(client_->CurrentOperatingSystem()) << "the fixture catalogue lists the system";
    }

    // Serves the fixture answer `name` with the first `from` after `after` replaced by `to`, on top of
    // the changes made before.
    void ServeChanged(const std::string& name, const std::string& from, const std::string& to,
                      const std::string& after = "") {
        auto& text = answers_[name];
        if (text.empty()) {
            std::ifstream in(servicetest::Fixture("catalogue/" + name + ".json"));
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const auto start = text.find(after);
        ASSERT_NE(start, std::string::npos) << after;
        const auto at = text.find(from, start);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        server_->Route(std::string(servicetest::kPrefix) + name, {200, text});
    }
    // How the settings in force (the fixture's "Current release") announce updates: 1 banner, 2 notice.
    void AnnounceBy(int option) {
        ServeChanged("GetApplicationSettingsDto",
                     "\"DisplayUpdatesNotificationsOptionInt\": " + std::to_string(3 - option),
                     "\"DisplayUpdatesNotificationsOptionInt\": " + std::to_string(option),
                     "\"Current release\"");
    }

    // Lets the main run loop run what is due after the clock moved by `seconds`.
    void Tick(double seconds) {
        Clock().Advance(platform::Seconds(seconds));
        platform::RunLoop::Main().RunPending();
    }

    // Runs `work` on a thread; once `started()` holds, moves the clock a second at a time until the work
    // has finished, for waits on the clock that come after the network (whose time-outs must not run).
    template <typename Work>
    auto WhileTicking(Work work, const std::function<bool()>& started) {
        auto future = std::async(std::launch::async, std::move(work));
        while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (started()) Clock().Advance(std::chrono::seconds(1));
        }
        return future.get();
    }

    std::size_t Count(const std::string& banner) const {
        const auto banners = announcer_->Banners();
        return static_cast<std::size_t>(std::count(banners.begin(), banners.end(), banner));
    }

    std::shared_ptr<platform::system::FakePrivilegedRunner> runner_ =
        std::make_shared<platform::system::FakePrivilegedRunner>();
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    RecordingNotices notices_;
    std::map<std::string, std::string> answers_;
};

// Dates go through the settings' property list, which keeps them to the millisecond or so.
inline bool SameInstant(const std::optional<platform::WallTime>& a, const platform::WallTime& b) {
    return a && std::chrono::abs(*a - b) < std::chrono::milliseconds(2);
}

}  // namespace updatestest
