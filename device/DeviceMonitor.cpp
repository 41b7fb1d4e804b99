/*
 * Takes and releases the recursive monitor, shortening the thread's wait for other applications on
 * the outermost lock and restoring it on the matching unlock.
 */
#include "device/DeviceMonitor.h"

#include "native/DriverConnection.h"
#include "platform/dispatch/Activity.h"

void DeviceMonitor::lock() {
    if (!mutex_.try_lock()) {
        platform::LockWait wait(held_);
        mutex_.lock();
    }
    if (depth_++ == 0) {
        held_.store(true);
        othersWaitBefore_ = DriverConnection::SetOthersWaitOnThisThread(kOthersWait);
    }
}

void DeviceMonitor::unlock() {
    // Restored before the mutex is released, while the saved wait is still this thread's.
    if (--depth_ == 0) {
        DriverConnection::SetOthersWaitOnThisThread(othersWaitBefore_);
        held_.store(false);
    }
    mutex_.unlock();
}
