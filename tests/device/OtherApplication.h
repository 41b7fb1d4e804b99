#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "native/DriverConnection.h"
#include "platform/dispatch/Clock.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "tests/support/HostTransport.h"
#include "tests/support/WorldActivity.h"

namespace testsupport {

// The other application: reads the key of the headset at a port, in whatever mode it is there, again and
// again until stopped, as a second user's program does while its window is open. The world follows its
// calls to the driver host as it follows this application's.
class OtherApplication {
  public:
    OtherApplication(const std::string& socketPath, std::uint32_t location)
        : transport_(AnsweringHostTransport(socketPath), ThreadActivity::Process(),
                     TrackingTransport::Side::Caller),
          location_(location) {}
    ~OtherApplication() { Stop(); }

    // One read at each step of the world's clock: the reader is at work from before this returns, but
    // while it waits on the clock (or for the host's answer), so the world moves its clock only once the
    // reader has read and waits again, however late a busy machine starts or runs its thread.
    void KeepReading() {
        std::promise<void> atWork;
        reader_ = std::thread([this, &atWork] {
            const auto& activity = ThreadActivity::Process();
            activity->EnterWork();
            atWork.set_value();
            std::unique_lock lock(paceMutex_);
            while (!stop_) {
                lock.unlock();
                ReadOnce();
                lock.lock();
                platform::WaitFor(lock, pace_, std::chrono::milliseconds(1), [this] { return stop_; });
            }
            lock.unlock();
            activity->LeaveWork();
        });
        atWork.get_future().wait();
    }
    void Stop() {
        {
            std::lock_guard guard(paceMutex_);
            stop_ = true;
        }
        pace_.notify_all();
        if (reader_.joinable()) reader_.join();
    }
    platform::kernel::UserClientTransport& Way() { return transport_; }
    // Its update: the headset's port held for it.
    std::unique_ptr<platform::kernel::PortHold> Updates() {
        platform::kernel::HoldAnswer answer = platform::kernel::HoldAnswer::NotHeld;
        auto hold = transport_.HoldPort(location_, &answer);
        EXPECT_EQ(answer, platform::kernel::HoldAnswer::Held);
        return hold;
    }
    // One request to the headset's instance, on a connection of its own: the call's result, else the status.
    platform::kernel::IOReturn Send(std::uint16_t code) {
        const auto instance = Instance();
        if (!instance) return platform::kernel::kIOReturnNotFound;
        std::unique_ptr<platform::kernel::UserConnection> connection;
        platform::kernel::IOReturn result =
            transport_.Open(instance->first, zyr::kUserClientType, &connection);
        if (result != platform::kernel::kIOReturnSuccess) return result;
        result = connection->CallScalarMethod(zyr::kSelectorOpenUserClient);
        if (result == platform::kernel::kIOReturnSuccess) {
            const auto answer = DriverConnection::Request(*connection, code);
            result = answer.call != platform::kernel::kIOReturnSuccess ? answer.call : answer.status;
            connection->CallScalarMethod(zyr::kSelectorCloseUserClient);
        }
        connection->Close();
        return result;
    }
    // Opens the headset's instance and keeps it open, as a request that takes long does; none when it
    // cannot.
    std::unique_ptr<platform::kernel::UserConnection> KeepOpen() {
        const auto instance = Instance();
        std::unique_ptr<platform::kernel::UserConnection> connection;
        if (instance &&
            transport_.Open(instance->first, zyr::kUserClientType, &connection) ==
                platform::kernel::kIOReturnSuccess &&
            connection->CallScalarMethod(zyr::kSelectorOpenUserClient) == platform::kernel::kIOReturnSuccess)
            return connection;
        return nullptr;
    }
    static void Close(platform::kernel::UserConnection& connection) {
        connection.CallScalarMethod(zyr::kSelectorCloseUserClient);
        connection.Close();
    }
    // How the host answers an open of the headset's instance now.
    platform::kernel::IOReturn OpenOnce() {
        ReadOnce();
        std::lock_guard guard(mutex_);
        return last_;
    }

    // What its opens were answered, by the mode the headset's instance had (its registry name).
    std::map<std::string, std::map<platform::kernel::IOReturn, int>> Opens() const {
        std::lock_guard guard(mutex_);
        return opens_;
    }

  private:
    // The headset's instance at the port, in whatever mode it is there, with its registry path; none while
    // the host has none.
    std::optional<std::pair<platform::kernel::ServiceObject, std::string>> Instance() {
        std::vector<platform::kernel::ServiceObject> services;
        if (transport_.GetMatchingServices(zyr::kDriverClassName, &services) !=
            platform::kernel::kIOReturnSuccess)
            return {};
        for (const auto& service : services)
            if (const auto path = transport_.GetPath(service);
                path && platform::kernel::UsbLocationIdOfPath(*path) == location_)
                return std::pair{service, *path};
        return {};
    }
    void ReadOnce() {
        if (const auto instance = Instance()) {
            const auto& [service, path] = *instance;
            std::unique_ptr<platform::kernel::UserConnection> connection;
            platform::kernel::IOReturn opened = transport_.Open(service, zyr::kUserClientType, &connection);
            if (opened == platform::kernel::kIOReturnSuccess) {
                opened = connection->CallScalarMethod(zyr::kSelectorOpenUserClient);
                if (opened == platform::kernel::kIOReturnSuccess) {
                    DriverConnection::Request(*connection, zyr::kRequestPSRead,
                                              [](zyr::ClientSharedBlock& block) {
                                                  block.psKey = 1;
                                                  block.psCount = 32;
                                              });
                    connection->CallScalarMethod(zyr::kSelectorCloseUserClient);
                }
                connection->Close();
            }
            std::lock_guard guard(mutex_);
            ++opens_[path.substr(0, path.rfind('/'))][opened];
            last_ = opened;
        }
    }

    TrackingTransport transport_;
    const std::uint32_t location_;
    std::mutex paceMutex_;
    std::condition_variable pace_;
    bool stop_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<platform::kernel::IOReturn, int>> opens_;
    platform::kernel::IOReturn last_ = platform::kernel::kIOReturnNotFound;
};

}  // namespace testsupport
