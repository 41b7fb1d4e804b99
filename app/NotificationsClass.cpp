#include "app/NotificationsClass.h"

#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"

namespace {

std::mutex centreMutex;
std::shared_ptr<BannerCentre>& ApplicationCentre() {
    static auto* centre = new std::shared_ptr<BannerCentre>();
    return *centre;
}
// The application's queue, once made (under centreMutex).
NotificationsClass* applicationQueue = nullptr;

// Waits until `deadline` on the program's clock.
// A sleep like any other: the program's end cuts it short.
void SleepUntil(platform::TimePoint deadline) {
    const platform::Duration left = deadline - platform::Now();
    if (left > platform::Duration::zero()) platform::SleepFor(left);
}

}  // namespace

NotificationsClass& NotificationsClass::SharedInstance() {
    static auto* instance = [] {
        std::lock_guard guard(centreMutex);
        // Lives to the end of the process, like every service of the application.
        auto* queue = new std::shared_ptr<NotificationsClass>(Create(ApplicationCentre()));
        applicationQueue = queue->get();
        return queue;
    }();
    return **instance;
}

void NotificationsClass::SetCentre(std::shared_ptr<BannerCentre> centre) {
    std::lock_guard guard(centreMutex);
    ApplicationCentre() = centre;
    // The queue outlives the program's end; the centre, and what it holds (a bus connection), must not.
    if (applicationQueue != nullptr) {
        std::lock_guard queueGuard(applicationQueue->mutex_);
        applicationQueue->centre_ = std::move(centre);
    }
}

void NotificationsClass::Run() { SharedInstance(); }

std::shared_ptr<NotificationsClass> NotificationsClass::Create(std::shared_ptr<BannerCentre> centre) {
    std::shared_ptr<NotificationsClass> queue(new NotificationsClass(std::move(centre)));
    std::weak_ptr<NotificationsClass> weak = queue;
    // The poll lives on the main run loop whichever thread made the queue: a background thread's
    // loop may never be served.
    queue->ProcessEventTimer = std::make_unique<platform::Timer>(
        platform::RunLoop::Main(), platform::Seconds(kPollSeconds), false, [weak] {
            if (auto self = weak.lock()) self->ProcessEventTimer_Elapsed();
        });
    queue->ArmPoll();
    return queue;
}

NotificationsClass::NotificationsClass(std::shared_ptr<BannerCentre> centre) : centre_(std::move(centre)) {}

NotificationsClass::~NotificationsClass() {
    if (ProcessEventTimer) ProcessEventTimer->Stop();
}

void NotificationsClass::AddNotification(Banner banner) {
    std::lock_guard guard(mutex_);
    EventList.push_back(std::move(banner));
}

std::size_t NotificationsClass::QueuedCount() const {
    std::lock_guard guard(mutex_);
    return EventList.size();
}

bool NotificationsClass::IsPolling() const { return ProcessEventTimer && ProcessEventTimer->IsActive(); }

void NotificationsClass::ArmPoll() { ProcessEventTimer->Start(); }

void NotificationsClass::ProcessEventTimer_Elapsed() {
    auto self = shared_from_this();
    GlobalDefinitions::RunInBackground(
        0.0, [self] { self->Deliver(); }, [self] { self->ArmPoll(); });
}

void NotificationsClass::Deliver() {
    // Banners left at the program's end are not shown.
    while (!platform::IsShuttingDown()) {
        Banner head;
        std::shared_ptr<BannerCentre> centre;
        {
            std::lock_guard guard(mutex_);
            if (EventList.empty()) return;
            head = EventList.front();
            centre = centre_;
        }
        // The 6 s count from the moment the banner is handed over.
        const platform::TimePoint shownAt = platform::Now();
        if (centre) centre->Present(head);
        SleepUntil(shownAt + platform::Seconds(kBannerSeconds));
        std::lock_guard guard(mutex_);
        EventList.pop_front();
    }
}
