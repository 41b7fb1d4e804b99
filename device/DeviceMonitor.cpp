#include "device/DeviceMonitor.h"

#include "native/DriverConnection.h"

void DeviceMonitor::lock() {
    mutex_.lock();
    if (depth_++ == 0) othersWaitBefore_ = DriverConnection::SetOthersWaitOnThisThread(kOthersWait);
}

void DeviceMonitor::unlock() {
    if (--depth_ == 0) DriverConnection::SetOthersWaitOnThisThread(othersWaitBefore_);
    mutex_.unlock();
}
