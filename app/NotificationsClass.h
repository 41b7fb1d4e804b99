#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class Timer;
}

// One user-notification banner: the product name as title, the text as given, the default sound.
struct Banner {
    std::string title;
    std::string informativeText;
    std::string soundName = "default";
    friend bool operator==(const Banner&, const Banner&) = default;
};

// Where banners are shown: the desktop's notification service, or the application itself when no
// such service answers. Present returns at once; it is called from a background thread.
class BannerCentre {
  public:
    virtual ~BannerCentre() = default;
    virtual void Present(const Banner& banner) = 0;
};

// The banner queue: banners are shown one at a time, first in first out, 6 s apart, so a burst of
// messages is read one after the other. A 1 s poll on the main run loop starts a delivery on a
// background queue, which shows the head, waits 6 s, drops it and goes on while banners remain.
class NotificationsClass : public std::enable_shared_from_this<NotificationsClass> {
  public:
    // The application's queue, showing its banners in `centre` (set before the first use, and to none
    // at the program's end: the queue then lets go of it).
    static NotificationsClass& SharedInstance();
    static void SetCentre(std::shared_ptr<BannerCentre> centre);
    static void Run();

    // A queue of its own (tests); it polls from its creation.
    static std::shared_ptr<NotificationsClass> Create(std::shared_ptr<BannerCentre> centre);
    ~NotificationsClass();
    NotificationsClass(const NotificationsClass&) = delete;
    NotificationsClass& operator=(const NotificationsClass&) = delete;

    // Appends a banner; any thread.
    void AddNotification(Banner banner);
    void ProcessEventTimer_Elapsed();

    std::size_t QueuedCount() const;
    // The poll is armed (between two polls, not during a delivery).
    bool IsPolling() const;

    static constexpr double kPollSeconds = 1.0;
    static constexpr double kBannerSeconds = 6.0;

  private:
    explicit NotificationsClass(std::shared_ptr<BannerCentre> centre);
    void ArmPoll();
    void Deliver();

    std::shared_ptr<BannerCentre> centre_;
    mutable std::mutex mutex_;
    std::deque<Banner> EventList;
    std::unique_ptr<platform::Timer> ProcessEventTimer;
};
