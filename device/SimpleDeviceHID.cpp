// SimpleDevice: HID commands, with and without an answer.
#include "device/SimpleDevice.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/Logger.h"
#include "native/DevicePropertiesClass.h"
#include "platform/dispatch/Clock.h"
#include "platform/notify/NotificationCenter.h"

namespace {

// With the waits below, one try sleeps 0.5 + 10 * 0.25 = 3 seconds, so four tries without an
// answer take about 12.
constexpr int kTries = 4;
constexpr int kPolls = 10;
constexpr double kFirstWait = 0.5;
constexpr double kPollWait = 0.25;

void Wait(double seconds) { platform::SleepFor(platform::Seconds(seconds)); }

}  // namespace

// Turns a posted notification into a blocking call: the reply is looked for in the device record,
// which is polled until it holds data or the tries run out.
std::optional<SimpleDevice::Bytes> SimpleDevice::SendHIDCommand(const std::optional<Bytes>& command) {
    const auto record = DeviceProperties();
    if (!command || !record) {
        Logger::Debug("SimpleDevice SendHIDCommand(): return nil");
        return std::nullopt;
    }
    // Clears the last reply, which the first poll would otherwise take for the new one. It is not
    // repeated between tries, so a late answer to an earlier try still counts.
    record->setData(Bytes());
    platform::UserInfo userInfo{{"command", *command}, {"device", record}};
    const void* sender = this;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Posted from a global queue: the exchange it starts answers on the main run loop, which this
        // thread must not be holding.
        GlobalDefinitions::RunInBackground(0.0, [userInfo, sender] {
            platform::NotificationCenter::Default().Post("ReadHIDDataFromNewInstanceNotification", userInfo,
                                                         sender);
        });
        Wait(kFirstWait);
        for (int poll = 0; poll < kPolls; ++poll) {
            if (auto data = record->Data(); data && !data->empty()) {
                Logger::Debug("SimpleDevice SendHIDCommand(): return data from new instance");
                return data;
            }
            Wait(kPollWait);
        }
    }
    Logger::Debug("SimpleDevice SendHIDCommand(): return nil");
    return std::nullopt;
}

// Does not wait for a reply; false means only that the command or the device record was missing.
bool SimpleDevice::SendHIDCommandForNewInstance(const std::optional<Bytes>& command) {
    const auto record = DeviceProperties();
    if (!command || !record) {
        Logger::Debug("SimpleDevice SendHIDCommand(): return false");
        return false;
    }
    Logger::Debug("SimpleDevice SendHIDCommand(): call SendHIDCommandForNewInstance");
    record->SendHIDCommandForNewInstance(*command);
    Logger::Debug("SimpleDevice SendHIDCommand(): return true");
    return true;
}
