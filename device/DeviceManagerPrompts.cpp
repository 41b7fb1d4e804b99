// DeviceManager: whether to show the DFU prompt and the firmware message, and showing them.
#include "device/DeviceManager.h"
#include "device/SimpleDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/VersionInterval.h"
#include "model/Firmware.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/Queue.h"

namespace {

// Decides whether the DFU prompt and the firmware messages are wanted, and opens their windows,
// one of each kind at a time. The user's saved choices come from GlobalInfo, and a missing choice
// means show. A firmware message must first have a document and cover the installed version. The
// two Show methods look at the stored controller, wait by polling at this interval while it still
// has a device, then open the window on the main queue and store the new controller for the next
// call. They can sleep as long as a window stays open, so call them off the main thread.
constexpr double kWindowPoll = 1.0;

// Whether a firmware's message (the after-update one, or the connect one) is meant for the headset's
// installed version.
bool MessageApplies(const std::shared_ptr<SimpleDevice>& device, const std::shared_ptr<Firmware>& firmware,
                    bool afterUpdate) {
    if (!device || !firmware) return false;
    const auto version = device->FWVersion();
    if (!version) return false;
    // The two messages have separate documents but share one set of version intervals.
    const auto document = afterUpdate ? firmware->MessageHelpDocumentAfterUpdateBytes()
                                      : firmware->MessageHelpDocumentConnectBytes();
    if (!document) return false;
    const auto intervals = firmware->MessageVersionIntervals();
    // Firmware without intervals has its message shown to nobody, rather than to everybody.
    return intervals && VersionInterval::IsVersionInIntervals(version, intervals);
}

// A missing firmware or version gives an empty text, so two firmwares without a version compare as
// equal in ShowMessagePromptWindow.
std::string VersionText(const std::shared_ptr<Firmware>& firmware) {
    return firmware && firmware->VersionString ? *firmware->VersionString : std::string();
}

}  // namespace

// Only a stored false suppresses the prompt. With choices holding just "A" as false, "A" gets
// false, while "B" and a missing name get true.
bool DeviceManager::IsShowDFUPromptFunc(const std::optional<std::string>& deviceName) {
    if (!deviceName) {
        Logger::Warn("DeviceManager IsShowDFUPromptFunc(): deviceName is nil");
    } else {
        Logger::Debug("DeviceManager IsShowDFUPromptFunc(): deviceName = " + *deviceName);
        const auto choices = GlobalInfo::SharedInstance().IsShowDFUPrompt();
        if (const auto it = choices.find(*deviceName); it != choices.end()) {
            Logger::Debug(std::string("DeviceManager IsShowDFUPromptFunc(): ") +
                          (it->second ? "return true" : "return false"));
            return it->second;
        }
        Logger::Debug("DeviceManager IsShowDFUPromptFunc(): IsShowDFUPrompt is null or doesn't contain " +
                      *deviceName);
    }
    Logger::Debug("DeviceManager IsShowDFUPromptFunc(): return true");
    return true;
}

bool DeviceManager::IsShowButtonWithPromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                               const std::shared_ptr<Firmware>& firmware) {
    // No saved choice is consulted here, unlike for the connect message. Passing this test also
    // means device is not null, which the log line relies on.
    if (!MessageApplies(device, firmware, true)) return false;
    Logger::Debug("DeviceManager IsShowButtonWithPromptFunc(): deviceName = " + device->Name());
    Logger::Debug("DeviceManager IsShowButtonWithPromptFunc(): return true");
    return true;
}

bool DeviceManager::IsShowMessageConnectPromptFunc(const std::shared_ptr<SimpleDevice>& device,
                                                   const std::shared_ptr<Firmware>& firmware) {
    if (!MessageApplies(device, firmware, false)) return false;
    const std::string name = device->Name();
    Logger::Debug("DeviceManager IsShowMessageConnectPromptFunc(): deviceName = " + name);
    // Choices are filed under the version text, so without one none can be looked up and the
    // message is shown.
    if (!firmware->VersionString) return true;
    const auto choices = GlobalInfo::SharedInstance().IsShowMessagePromptConnect();
    // Choices are nested, version first and then headset name. If "2.1" holds "A" as false, "A" is
    // refused for 2.1 but still gets the message for 2.2, and "B" gets it for both.
    const auto version = choices.find(*firmware->VersionString);
    if (version == choices.end()) return true;
    Logger::Trace("DeviceManager IsShowMessageConnectPromptFunc(): Found version");
    const auto choice = version->second.find(name);
    if (choice == version->second.end()) {
        Logger::Trace(
            "DeviceManager IsShowMessageConnectPromptFunc(): entry for device was not found. return true");
        return true;
    }
    Logger::Trace(std::string("DeviceManager IsShowMessageConnectPromptFunc(): ") +
                  (choice->second ? "return true" : "return false"));
    return choice->second;
}

void DeviceManager::ShowDFUPromptWindow(const std::shared_ptr<SimpleDevice>& device) {
    if (const auto open = DFUPromptController(); open && device) {
        // Headsets are told apart by name, so two of the same name count as one. Returning here
        // keeps a repeated request from waiting for its own window to close and then opening it
        // again.
        if (const auto shown = open->currentDevice(); shown && shown->Name() == device->Name()) {
            Logger::Debug("DeviceManager ShowDFUPromptWindow(): DFUPrompt is already displayed for device " +
                          device->Name() + ", return");
            return;
        }
    }
    // One prompt at a time: another headset's waits here until it has closed, or the program ends.
    for (auto open = DFUPromptController(); open && open->currentDevice(); open = DFUPromptController()) {
        // Gives up without opening anything, so a window left open cannot hold this thread back at
        // exit.
        if (platform::IsShuttingDown()) return;
        platform::SleepFor(platform::Seconds(kWindowPoll));
    }
    // The method returns before the window exists; the captured pointers keep the manager and
    // headset alive until the queue gets to it.
    platform::MainQueue().Async([self = shared_from_this(), device] {
        const auto windows = self->WindowsHook();
        // Without a windows hook nothing opens and the stored controller stays as it was.
        if (!windows) return;
        self->SetDFUPromptController(windows->ShowDFUPrompt(device));
    });
}

void DeviceManager::ShowMessagePromptWindow(const std::shared_ptr<SimpleDevice>& device,
                                            const std::shared_ptr<Firmware>& firmware) {
    if (const auto open = FirmwareMessageController(); open && device) {
        const auto shown = open->currentDevice();
        // The version must match too: a message for the same headset but another firmware version
        // is not dropped, it waits its turn below.
        if (shown && shown->Name() == device->Name() &&
            VersionText(firmware) == VersionText(open->currentFirmware())) {
            Logger::Debug(
                "DeviceManager ShowMessagePromptWindow(): FirmwareMessage is already displayed for device " +
                device->Name() + ", return");
            return;
        }
    }
    for (auto open = FirmwareMessageController(); open && open->currentDevice();
         open = FirmwareMessageController()) {
        // Checked on each pass, so shutdown ends the wait within about one poll interval.
        if (platform::IsShuttingDown()) return;
        platform::SleepFor(platform::Seconds(kWindowPoll));
    }
    platform::MainQueue().Async([self = shared_from_this(), device, firmware] {
        const auto windows = self->WindowsHook();
        if (!windows) return;
        // Storing the controller is what lets later calls see this message as open, and compare
        // its headset and firmware with theirs.
        self->SetFirmwareMessageController(windows->ShowFirmwareMessage(device, firmware));
    });
}
