#include "app/QtMainLoop.h"

#include <QMetaObject>

#include <chrono>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"

// What the run loop's wake-up handler reaches from other threads: the binding, while it exists.
struct QtMainLoop::Shared {
    std::mutex mutex;
    QtMainLoop* loop = nullptr;
    std::atomic<bool> scheduled{false};
};

namespace {
QtMainLoop* installed = nullptr;
}

QtMainLoop::QtMainLoop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &QtMainLoop::Serve);
}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::Install() {
    if (installed != nullptr) return;
    auto shared = std::make_shared<Shared>();
    installed = new QtMainLoop(shared);
    {
        std::lock_guard guard(shared->mutex);
        shared->loop = installed;
    }
    platform::RunLoop::Main().SetWakeUpHandler([shared] {
        std::lock_guard guard(shared->mutex);
        if (shared->loop != nullptr) shared->loop->Schedule();
    });
    installed->Schedule();  // what was queued before the binding
}

void QtMainLoop::Uninstall() {
    if (installed == nullptr) return;
    platform::RunLoop::Main().SetWakeUpHandler(nullptr);
    {
        std::lock_guard guard(installed->shared_->mutex);
        installed->shared_->loop = nullptr;
    }
    delete installed;
    installed = nullptr;
}

void QtMainLoop::Wake() {
    // A wake-up of the run loop reaches the binding through its handler, from any thread.
    platform::RunLoop::Main().Post([] {});
}

void QtMainLoop::Schedule() {
    // One queued call at a time is enough: it serves everything queued until it runs.
    if (shared_->scheduled.exchange(true)) return;
    QMetaObject::invokeMethod(this, &QtMainLoop::Serve, Qt::QueuedConnection);
}

void QtMainLoop::Serve() {
    shared_->scheduled.store(false);
    platform::RunLoop::Main().RunPending();
    if (installed != this) return;  // a block uninstalled the binding
    const auto deadline = platform::RunLoop::Main().NextDeadline();
    if (!deadline) {
        timer_.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - platform::Now());
    timer_.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}
