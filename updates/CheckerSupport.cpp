/*
 * Gives the checkers their common pieces: message lookups, the meaning of a choice in the update
 * notice, a rearmable timer and a slot for one open notice. The timer and the slot each guard
 * their changing state with a mutex of their own. A window enters the slot through Open and stays
 * there until a Close with the same update.
 */
#include "updates/CheckerSupport.h"

#include <ctime>

#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "service/FWServerData.h"

namespace CheckerSupport {

const Message& Text(MessageType type) { return Language::Instance().GetMessage(type); }

std::shared_ptr<FWServerData> ServiceOf(const std::shared_ptr<FWServerData>& own) {
    return own ? own : FWServerData::SharedInstance().shared_from_this();
}

bool IsOnline() {
    return GlobalInfo::SharedInstance().ProductVersionType() == ProductVersionTypes::Zyr_Updater_Mac_Online;
}

std::string VersionText(const std::shared_ptr<Version>& version) {
    return version ? version->ToString() : "";
}

bool IsDue(const platform::WallTime& date) { return date <= platform::WallNow(); }

// The choice is matched by its text in the language in use, so a text from a notice made in
// another language may match nothing.
std::optional<std::int64_t> ReminderSeconds(const std::string& selection, bool emptyWaitsADay) {
    const auto& language = Language::Instance();
    const auto is = [&](MessageType type) { return selection == language.GetMessage(type).Main; };
    if (is(MessageType::DownloadUpdateNow)) return std::nullopt;
    if (is(MessageType::RememberMeInAHour)) return 3600;
    if (is(MessageType::RememberMeInADay)) return 86400;
    if (selection.empty() && emptyWaitsADay) return 86400;
    if (is(MessageType::RememberMeInAWeek)) return 604800;
    // A month is 28 days here: 28 * 86400 = 2419200.
    if (is(MessageType::RememberMeInAMonth)) return 2419200;
    return std::nullopt;
}

bool IsDownloadNow(const std::optional<std::string>& selection) {
    return selection && *selection == Language::Instance().GetMessage(MessageType::DownloadUpdateNow).Main;
}

CheckTimer::CheckTimer(std::function<void()> handler)
    : loop_(platform::RunLoop::Current().shared_from_this()),
      handler_(std::make_shared<std::function<void()>>(std::move(handler))) {}

CheckTimer::~CheckTimer() {
    std::lock_guard lock(mutex_);
    if (auto loop = loop_.lock(); loop && pending_ != 0) loop->Cancel(pending_);
}

void CheckTimer::Arm(double seconds) {
    auto loop = loop_.lock();
    if (!loop) return;
    std::lock_guard lock(mutex_);
    if (pending_ != 0) loop->Cancel(pending_);
    // The queued callback shares ownership of the handler, so the function object outlives a timer
    // destroyed while it runs.
    pending_ =
        loop->PostAt(platform::Now() + platform::Seconds(seconds), [handler = handler_] { (*handler)(); });
}

void NoticeSlot::SetFactory(UpdateNotificationFactory factory) {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

std::shared_ptr<UpdateNotificationWindow> NoticeSlot::Open(const std::shared_ptr<AvailableUpdate>& update) {
    UpdateNotificationFactory factory;
    {
        std::lock_guard lock(mutex_);
        // `opening_` covers the gap in which the factory runs without the lock and `window_` is
        // still null; without it two threads could each make a window.
        if (window_ || opening_) return nullptr;
        if (!factory_) {
            Logger::Warn("No update notice window is bound; the notice is not shown");
            return nullptr;
        }
        factory = factory_;
        opening_ = true;
    }
    // Made outside the lock: a window may wait for the main thread, which may ask IsOpen().
    auto window = factory();
    std::lock_guard lock(mutex_);
    // Cleared even when the factory gave no window, so the next request can try again.
    opening_ = false;
    if (window) {
        window_ = window;
        update_ = update;
    }
    return window;
}

bool NoticeSlot::Close(const std::shared_ptr<AvailableUpdate>& update) {
    std::lock_guard lock(mutex_);
    // Updates are compared by object identity, so an equal copy does not close the notice.
    if (!window_ || update_ != update) return false;
    window_.reset();
    update_.reset();
    return true;
}

bool NoticeSlot::IsOpen() const {
    std::lock_guard lock(mutex_);
    return window_ != nullptr || opening_;
}

}  // namespace CheckerSupport
