#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Message.h"
#include "foundation/Version.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "updates/UpdateNotificationWindow.h"

class FWServerData;

// What the three checkers share.
namespace CheckerSupport {

// The process's instance of a checker, made by `create` on first use, once, whichever thread asks
// first. Never destroyed: work on other threads may still use it at exit.
template <typename T>
T& ProcessInstance(std::shared_ptr<T> (*create)()) {
    static auto* instance = new std::shared_ptr<T>(create());
    return **instance;
}

// The service client a checker works with: its own, or else the process's.
std::shared_ptr<FWServerData> ServiceOf(const std::shared_ptr<FWServerData>& own);

// A message of the language in use.
const Message& Text(MessageType type);

// The checks run in the online edition only.
bool IsOnline();
// A version's text; "" for none.
std::string VersionText(const std::shared_ptr<Version>& version);

// Whether a stored next-check date has come: it is not later than now, to the instant.
bool IsDue(const platform::WallTime& date);

// The reminder that a choice in the update notice asks for, in seconds: an hour, a day, a week or a
// month; none for "download now" and for anything unknown. The empty choice (the notice closed without
// one) waits a day when `emptyWaitsADay`.
std::optional<std::int64_t> ReminderSeconds(const std::string& selection, bool emptyWaitsADay);

// Whether `selection` is the notice's "download now" choice.
bool IsDownloadNow(const std::optional<std::string>& selection);

// The one-shot check timer of a checker, on the run loop of the thread that makes it. Each run of
// the handler arms the next one; destroying the timer cancels what is pending.
class CheckTimer {
  public:
    explicit CheckTimer(std::function<void()> handler);
    ~CheckTimer();
    CheckTimer(const CheckTimer&) = delete;
    CheckTimer& operator=(const CheckTimer&) = delete;

    // Runs the handler `seconds` from now (on the clock), in place of what was pending.
    void Arm(double seconds);

  private:
    std::weak_ptr<platform::RunLoop> loop_;
    std::shared_ptr<std::function<void()>> handler_;
    std::mutex mutex_;
    platform::RunLoop::TimerId pending_ = 0;
};

// The one update notice a checker may have open: while it is, the checker opens no other.
class NoticeSlot {
  public:
    void SetFactory(UpdateNotificationFactory factory);
    // A new window for `update`, now the open notice; none while a notice is open (the request is
    // dropped, not queued) or when no factory is bound.
    std::shared_ptr<UpdateNotificationWindow> Open(const std::shared_ptr<AvailableUpdate>& update);
    // Takes a closing report: true for the first report of the open notice, which is then closed. A
    // second report of the same window, or one of a window closed before, is false.
    bool Close(const std::shared_ptr<AvailableUpdate>& update);
    bool IsOpen() const;

  private:
    mutable std::mutex mutex_;
    UpdateNotificationFactory factory_;
    bool opening_ = false;
    std::shared_ptr<UpdateNotificationWindow> window_;
    std::shared_ptr<AvailableUpdate> update_;
};

}  // namespace CheckerSupport
