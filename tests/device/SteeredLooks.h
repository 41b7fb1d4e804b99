#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/DriverConnection.h"
#include "platform/dispatch/Clock.h"
#include "platform/kernel/UserClientTransport.h"
#include "tests/support/ForwardingTransport.h"

namespace testsupport {

// A way to the driver host whose looks at the host (the look-ups of a check) the test steers: the first
// `hidden` of them, and those begun while `HideWhile`'s condition holds, find no driver instance, as a host
// that has not attached its instances yet; held, each waits until the test lets it go, on the program's
// clock, so that the world's time (the listener's debounce, the event passes) goes on meanwhile. Then it,
// and the walk after it, go the inner way's check; everything else goes the inner way.
class SteeredLooks final : public ForwardingTransport, public std::enable_shared_from_this<SteeredLooks> {
  public:
    explicit SteeredLooks(std::shared_ptr<platform::kernel::UserClientTransport> inner, int hidden = 0)
        : ForwardingTransport(std::move(inner)), hidden_(hidden) {}

    void Hold() {
        std::lock_guard guard(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard guard(mutex_);
        held_ = false;
        released_.notify_all();
    }
    // Looks begun while `hidden` says so find no instance (asked with no lock of the way's held).
    void HideWhile(std::function<bool()> hidden) {
        std::lock_guard guard(mutex_);
        hideWhile_ = std::move(hidden);
    }
    // Looks begun, and those waiting to be let go.
    int Begun() const {
        std::lock_guard guard(mutex_);
        return begun_;
    }
    int Waiting() const {
        std::lock_guard guard(mutex_);
        return waiting_;
    }

    std::shared_ptr<platform::kernel::UserClientTransport> ForCheck() override {
        auto way = inner_->ForCheck();
        return std::make_shared<Check>(shared_from_this(), way ? std::move(way) : inner_);
    }
    // A check asked of this way itself (by whoever takes no way for a check) is steered the same.
    platform::kernel::IOReturn CheckMatchingServices(
        std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
        const bool hide = Steer();
        const auto rc = inner_->CheckMatchingServices(className, services);
        if (hide) services->clear();
        return rc;
    }

  private:
    // One check: its look-up steered, then everything the inner way's check.
    class Check final : public ForwardingTransport {
      public:
        Check(std::shared_ptr<SteeredLooks> looks, std::shared_ptr<platform::kernel::UserClientTransport> way)
            : ForwardingTransport(std::move(way)), looks_(std::move(looks)) {}
        platform::kernel::IOReturn GetMatchingServices(
            std::string_view className, std::vector<platform::kernel::ServiceObject>* services) override {
            const bool hide = looks_->Steer();
            const auto rc = inner_->GetMatchingServices(className, services);
            if (hide) services->clear();
            return rc;
        }

      private:
        const std::shared_ptr<SteeredLooks> looks_;
    };

    // Waits while held; true when the look is to find no instance.
    bool Steer() {
        std::function<bool()> hideWhile;
        {
            std::lock_guard guard(mutex_);
            hideWhile = hideWhile_;
        }
        const bool hiddenNow = hideWhile && hideWhile();
        std::unique_lock lock(mutex_);
        const bool hide = ++begun_ <= hidden_ || hiddenNow;
        ++waiting_;
        platform::WaitFor(lock, released_, std::chrono::hours(24), [&] { return !held_; });
        --waiting_;
        return hide;
    }

    const int hidden_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::function<bool()> hideWhile_;
    int begun_ = 0;
    int waiting_ = 0;
};

// The application's way to the driver host in the test's hands (over the way it had), given back when
// the test ends.
class SteeredWorld {
  public:
    explicit SteeredWorld(int hidden = 0) : SteeredWorld(DriverConnection::Transport(), hidden) {}
    SteeredWorld(std::shared_ptr<platform::kernel::UserClientTransport> inner, int hidden)
        : before_(DriverConnection::Transport()),
          looks_(std::make_shared<SteeredLooks>(std::move(inner), hidden)) {
        DriverConnection::SetTransport(looks_);
    }
    ~SteeredWorld() {
        looks_->Release();
        DriverConnection::SetTransport(before_);
    }
    SteeredWorld(const SteeredWorld&) = delete;
    SteeredWorld& operator=(const SteeredWorld&) = delete;
    SteeredLooks& Looks() { return *looks_; }

  private:
    const std::shared_ptr<platform::kernel::UserClientTransport> before_;
    const std::shared_ptr<SteeredLooks> looks_;
};

}  // namespace testsupport
