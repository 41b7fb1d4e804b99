/*
 * Lists HID devices, opens one as a HidConnection and exchanges reports and acknowledgements with
 * it. Each open connection has a reader thread whose run loop queues input reports, and ReadReport
 * takes them off on the caller's thread; output goes straight to the device and is followed by a
 * pause. Listing and opening share one manager, made on first use under managerMutex and made anew
 * after HidAccessExit. The update's operations build on this: they pick the headset's interface by
 * path, wait out busy answers, and put a fresh channel into the same connection when the headset
 * restarts.
 */
#include "native/HidAccess.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "native/LoggerObjc.h"
#include "platform/dispatch/Activity.h"
#include "platform/dispatch/Jobs.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "platform/usb/HidManager.h"
#include "platform/usb/UsbHost.h"

namespace {

using platform::usb::HidDevice;
using platform::usb::HidReportType;
namespace kit = platform::kernel;
namespace usb = platform::usb;

constexpr std::size_t kTextLimit = 255;
constexpr std::size_t kDefaultInputReportSize = 64;
constexpr std::size_t kAcknowledgementLength = 3;
// Neither done nor busy, so an answer that is missing or too short to hold a status counts as a
// refusal.
constexpr std::uint8_t kStatusPreset = 255;
constexpr std::uint8_t kStatusDone = 0;
constexpr std::uint8_t kStatusBusy = 1;
constexpr std::size_t kCommandLength = 8;

std::mutex settingsMutex;
HidAccessSettings settings;

// The process-wide manager. Update steps of two headsets may run at once, so it is locked. It holds the
// USB host until HidAccessExit, which the program's end calls whichever step came last; never destroyed
// by exit, where a step may still run.
std::mutex managerMutex;
usb::HidManager* manager = nullptr;

// Call with managerMutex held. Without a USB host it returns -1 and leaves the manager null, so
// the next call tries again.
int InitLocked() {
    if (manager != nullptr) return 0;
    auto host = usb::GetUsbHost();
    if (!host) return -1;
    manager = new usb::HidManager(std::move(host));
    return 0;
}

// Cuts off fractions: 1.9 ms becomes 1, and 0.5 ms becomes 0, which ReadReport takes as a poll
// without waiting.
int Milliseconds(platform::Duration duration) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// UTF-8 to wide text, at most `limit` characters; a broken sequence becomes U+FFFD.
std::wstring Wide(const std::string& text, std::size_t limit = kTextLimit) {
    std::wstring wide;
    std::size_t i = 0;
    while (i < text.size() && wide.size() < limit) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // Only one byte is skipped, so decoding picks up again at the next possible lead byte. The
        // bytes E2 82 41 give U+FFFD for E2, U+FFFD for the stray 82, and then "A".
        if (!valid) {
            wide.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(code));
        i += length;
    }
    return wide;
}

// A property the device does not report reads as 0 or as empty text. Numbers keep their low 16
// bits.
HidDeviceEntry EntryOf(const HidDevice& device) {
    auto number = [&](std::string_view key) {
        return static_cast<std::uint16_t>(device.NumberProperty(key).value_or(0));
    };
    auto text = [&](std::string_view key) { return Wide(device.TextProperty(key).value_or("")); };
    HidDeviceEntry entry;
    entry.path = device.Path();
    entry.vendorId = number(usb::kHidVendorIdKey);
    entry.productId = number(usb::kHidProductIdKey);
    entry.serialNumber = text(usb::kHidSerialNumberKey);
    entry.releaseNumber = number(usb::kHidVersionNumberKey);
    entry.manufacturer = text(usb::kHidManufacturerKey);
    entry.product = text(usb::kHidProductKey);
    entry.primaryUsagePage = number(usb::kHidPrimaryUsagePageKey);
    entry.primaryUsage = number(usb::kHidPrimaryUsageKey);
    return entry;
}

// Returns 0 when the text was copied and -1 when the connection is closed or the device has no
// such property. An empty buffer gives 0 without asking the device.
int CopyText(HidConnection& connection, std::string_view key, std::span<wchar_t> buffer) {
    if (buffer.empty()) return 0;
    auto device = connection.Device();
    const auto value = device ? device->TextProperty(key) : std::nullopt;
    if (!value) return -1;
    // One place is kept for the terminator: a buffer of 8 takes at most 7 characters, and the
    // terminator then lands at index 7.
    const std::wstring wide = Wide(*value, buffer.size() - 1);
    std::copy(wide.begin(), wide.end(), buffer.begin());
    buffer[wide.size()] = L'\0';
    return 0;
}

// Reads one acknowledgement {report id, reset indicator, status}; the status reads 255 when none came.
struct Acknowledgement {
    int read = 0;
    std::uint8_t reset = 0;
    std::uint8_t status = kStatusPreset;
};

Acknowledgement ReadAcknowledgement(HidConnection& connection) {
    std::array<std::uint8_t, kAcknowledgementLength> bytes{0, 0, kStatusPreset};
    Acknowledgement answer;
    // A report shorter than three bytes leaves the rest of the preset in place, so its status
    // still reads 255.
    answer.read = connection.ReadReport(bytes, Milliseconds(GetHidAccessSettings().acknowledgeTimeout));
    answer.reset = bytes[1];
    answer.status = bytes[2];
    return answer;
}

}  // namespace

void SetHidAccessSettings(const HidAccessSettings& value) {
    std::lock_guard guard(settingsMutex);
    settings = value;
}

// Returns a copy taken under the lock, so a caller works with one consistent set even if another
// thread replaces the settings meanwhile.
HidAccessSettings GetHidAccessSettings() {
    std::lock_guard guard(settingsMutex);
    return settings;
}

// ---- a connection ----------------------------------------------------------------------------

struct HidConnection::Channel {
    std::shared_ptr<HidDevice> device;
    std::size_t inputSize = kDefaultInputReportSize;

    // Guards the state shared with the reader thread, from `queue` to `readerLoop`. `device` and
    // `inputSize` are set before that thread starts and are read without it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> queue;
    // Counts arrivals, including reports later dropped from a full queue, so it can exceed what
    // was ever read.
    std::size_t received = 0;
    bool disconnected = false;
    bool stopping = false;
    bool blocking = true;
    bool started = false;
    std::shared_ptr<platform::RunLoop> readerLoop;
    std::thread reader;

    // Body of the reader thread. It schedules the device on this thread's own run loop, publishes
    // the loop so that Close can stop it, and only then lets Open return. If the loop ends without
    // a removal, `stopping` is set so that nobody waits for reports that can no longer be queued.
    void Serve() {
        // At work from its first step: a report handed to its loop before the loop serves is work
        // under way, not idleness (Open returns only once this thread has begun).
        platform::WorkScope work;
        auto& loop = platform::RunLoop::Current();
        device->ScheduleWithRunLoop(loop);
        {
            std::lock_guard guard(mutex);
            readerLoop = loop.shared_from_this();
            started = true;
        }
        changed.notify_all();
        loop.Run();
        {
            std::lock_guard guard(mutex);
            if (!disconnected) stopping = true;
        }
        changed.notify_all();  // readers waiting for a report give up now
    }

    void Queue(std::span<const std::uint8_t> report) {
        {
            std::lock_guard guard(mutex);
            // A full queue loses its oldest report, so a slow reader gets the newest ones and the
            // queue stays bounded.
            if (queue.size() >= kHidReportQueueLimit) queue.pop_front();
            queue.emplace_back(report.begin(), report.end());
            ++received;
        }
        changed.notify_all();
    }

    // Runs on the reader thread, so the current run loop is the one Serve is in; stopping it ends
    // that thread. Reports already queued stay readable.
    void Removed() {
        {
            std::lock_guard guard(mutex);
            disconnected = true;
        }
        changed.notify_all();
        platform::RunLoop::Current().Stop();
    }
};

// Returns null when there is no device or it will not open. The callbacks hold the address of the
// Channel and not of the connection, so TakeOver can move the channel to another connection while
// they are registered.
std::unique_ptr<HidConnection> HidConnection::Open(std::shared_ptr<HidDevice> device) {
    if (!device || device->Open(true) != kit::kIOReturnSuccess) return nullptr;
    std::unique_ptr<HidConnection> connection(new HidConnection());
    connection->channel_ = std::make_unique<Channel>();
    Channel* channel = connection->channel_.get();
    channel->device = std::move(device);
    const auto size = channel->device->NumberProperty(usb::kHidMaxInputReportSizeKey).value_or(0);
    if (size > 0) channel->inputSize = static_cast<std::size_t>(size);
    // The callbacks run on the reader thread, which ends before the channel goes.
    channel->device->RegisterInputReportCallback(
        channel->inputSize, [channel](std::span<const std::uint8_t> report) { channel->Queue(report); });
    channel->device->RegisterRemovalCallback([channel] { channel->Removed(); });
    channel->reader = std::thread([channel] { channel->Serve(); });
    std::unique_lock lock(channel->mutex);
    // Without this wait Close could find `readerLoop` still empty, stop nothing and then wait for
    // a thread that keeps running its loop.
    channel->changed.wait(lock, [&] { return channel->started; });  // the reader has scheduled the device
    return connection;
}

HidConnection::~HidConnection() { Close(); }

// Does nothing on a closed connection, so the destructor may follow an explicit call. The order
// matters: callbacks off, loop stopped, thread joined, and only then the device unscheduled and
// closed and the channel freed. It must not be called on the reader thread, which cannot join
// itself.
void HidConnection::Close() {
    if (!channel_) return;
    Channel& channel = *channel_;
    channel.device->RegisterInputReportCallback(0, nullptr);
    channel.device->RegisterRemovalCallback(nullptr);
    std::shared_ptr<platform::RunLoop> loop;
    {
        // The lock is given up before the join, because Serve takes the same mutex on its way out.
        std::lock_guard guard(channel.mutex);
        channel.stopping = true;
        loop = channel.readerLoop;
    }
    channel.changed.notify_all();
    if (loop) loop->Stop();
    if (channel.reader.joinable()) channel.reader.join();
    channel.device->UnscheduleFromRunLoop();
    channel.device->Close();
    {
        std::lock_guard guard(channel.mutex);
        channel.queue.clear();
    }
    channel_.reset();
}

// Returns the number of bytes copied, 0 when no report came in time, and -1 when the connection is
// closed, removed or stopping. A timeout of -1 waits without limit, a positive one that many
// milliseconds, and other values only look. The queue is checked first, so reports that came
// before a removal are still handed out.
int HidConnection::ReadReport(std::span<std::uint8_t> buffer, int timeoutMs) {
    if (!channel_) return -1;
    Channel& channel = *channel_;
    std::unique_lock lock(channel.mutex);
    auto ready = [&] { return !channel.queue.empty() || channel.disconnected || channel.stopping; };
    if (channel.queue.empty()) {
        if (channel.disconnected || channel.stopping) return -1;
        if (timeoutMs == -1) {
            platform::GetClock()->WaitUntil(lock, channel.changed, platform::TimePoint::max(), ready);
        } else if (timeoutMs > 0) {
            if (!platform::WaitFor(lock, channel.changed, std::chrono::milliseconds(timeoutMs), ready))
                return 0;
        } else {
            return 0;
        }
        // The wait ended without a report, so a removal or a stop ended it.
        if (channel.queue.empty()) return -1;
    }
    auto& report = channel.queue.front();
    // What does not fit the caller's buffer is lost with the report.
    const std::size_t count = std::min(buffer.size(), report.size());
    std::copy_n(report.begin(), count, buffer.begin());
    channel.queue.pop_front();
    return static_cast<int>(count);
}

// Returns the number of bytes given on success and -1 on failure, so test for -1 and not for 0. It
// blocks the caller for the send and then for the pause. The channel's mutex is not held
// meanwhile, so the reader can go on queueing reports.
int HidConnection::SetReport(HidReportType type, std::span<const std::uint8_t> bytes) {
    if (!channel_ || IsDisconnected()) return -1;
    const auto current = GetHidAccessSettings();
    const auto result =
        channel_->device->SetReport(type, kHidAccessReportId, bytes, current.setReportTimeout);
    // The headset takes at most one report a second, whether this one went out or not.
    platform::SleepFor(current.reportPause);
    return result == kit::kIOReturnSuccess ? static_cast<int>(bytes.size()) : -1;
}

bool HidConnection::IsOpen() const { return channel_ != nullptr; }

bool HidConnection::IsDisconnected() const {
    if (!channel_) return true;
    std::lock_guard guard(channel_->mutex);
    return channel_->disconnected;
}

// The mode is only stored in the channel; HidReadNext is what acts on it, while ReadReport goes by
// its timeout argument.
bool HidConnection::IsBlocking() const {
    if (!channel_) return true;
    std::lock_guard guard(channel_->mutex);
    return channel_->blocking;
}

void HidConnection::SetBlocking(bool blocking) {
    if (!channel_) return;
    std::lock_guard guard(channel_->mutex);
    channel_->blocking = blocking;
}

std::size_t HidConnection::QueuedReports() const {
    if (!channel_) return 0;
    std::lock_guard guard(channel_->mutex);
    return channel_->queue.size();
}

std::size_t HidConnection::ReceivedReports() const {
    if (!channel_) return 0;
    std::lock_guard guard(channel_->mutex);
    return channel_->received;
}

std::shared_ptr<HidDevice> HidConnection::Device() const { return channel_ ? channel_->device : nullptr; }

// Keeps this object valid for those who hold a reference to it while the channel underneath
// changes. `other` is left without a channel, so its destructor closes nothing. With a null
// `other` this connection simply ends up closed.
void HidConnection::TakeOver(std::unique_ptr<HidConnection> other) {
    Close();
    if (other) channel_ = std::move(other->channel_);
}

// ---- the layer -------------------------------------------------------------------------------

int HidAccessInit() {
    std::lock_guard guard(managerMutex);
    return InitLocked();
}

// May be called repeatedly or without a manager. The next listing or opening makes a new one.
int HidAccessExit() {
    std::lock_guard guard(managerMutex);
    if (manager != nullptr) {
        manager->Close();
        delete manager;
        manager = nullptr;
    }
    return 0;
}

// An id of 0 matches any device. An empty result means either no match or no USB host. The lock
// covers only the copy of the set, so the device properties are read without holding up other
// users of the manager.
std::vector<HidDeviceEntry> HidListDevices(std::uint16_t vendorId, std::uint16_t productId) {
    std::vector<std::shared_ptr<HidDevice>> devices;
    {
        std::lock_guard guard(managerMutex);
        if (InitLocked() != 0) return {};
        // The manager's set is current when asked; there are no queued events to wait for.
        devices = manager->CopyDevices();
    }
    std::vector<HidDeviceEntry> entries;
    for (const auto& device : devices) {
        auto entry = EntryOf(*device);
        if ((vendorId == 0 || vendorId == entry.vendorId) && (productId == 0 || productId == entry.productId))
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::unique_ptr<HidConnection> HidOpenByPath(const std::string& path) {
    {
        std::lock_guard guard(managerMutex);
        if (InitLocked() != 0) return nullptr;
    }
    return HidConnection::Open(HidDevice::Create(path));
}

int HidReadReport(HidConnection& connection, std::span<std::uint8_t> buffer, int timeoutMs) {
    return connection.ReadReport(buffer, timeoutMs);
}

int HidSetReport(HidConnection& connection, HidReportType type, std::span<const std::uint8_t> bytes) {
    return connection.SetReport(type, bytes);
}

void HidCloseConnection(std::unique_ptr<HidConnection>& connection) {
    if (connection) connection->Close();
    connection.reset();
}

// In blocking mode this waits until a report or the end of the connection; otherwise it takes what
// is queued or returns 0.
int HidReadNext(HidConnection& connection, std::span<std::uint8_t> buffer) {
    return connection.ReadReport(buffer, connection.IsBlocking() ? -1 : 0);
}

int HidSetNonBlocking(HidConnection& connection, int nonBlocking) {
    connection.SetBlocking(nonBlocking == 0);
    return 0;
}

int HidWriteReport(HidConnection& connection, std::span<const std::uint8_t> bytes) {
    return connection.SetReport(HidReportType::Output, bytes);
}

int HidSendFeatureReport(HidConnection& connection, std::span<const std::uint8_t> bytes) {
    return connection.SetReport(HidReportType::Feature, bytes);
}

// The first byte of `buffer` is input as well: it names the report to fetch and is then
// overwritten by the answer. An answer longer than the buffer is cut to fit.
int HidGetFeatureReport(HidConnection& connection, std::span<std::uint8_t> buffer) {
    auto device = connection.Device();
    if (buffer.empty() || !device || connection.IsDisconnected()) return -1;
    std::vector<std::uint8_t> report;
    if (device->GetReport(HidReportType::Feature, buffer[0], report) != kit::kIOReturnSuccess) return -1;
    const std::size_t count = std::min(buffer.size(), report.size());
    std::copy_n(report.begin(), count, buffer.begin());
    return static_cast<int>(count);
}

int HidGetManufacturerText(HidConnection& connection, std::span<wchar_t> buffer) {
    return CopyText(connection, usb::kHidManufacturerKey, buffer);
}

int HidGetProductText(HidConnection& connection, std::span<wchar_t> buffer) {
    return CopyText(connection, usb::kHidProductKey, buffer);
}

int HidGetSerialNumberText(HidConnection& connection, std::span<wchar_t> buffer) {
    return CopyText(connection, usb::kHidSerialNumberKey, buffer);
}

int HidGetIndexedText(HidConnection&, int, std::span<wchar_t>) { return 0; }

std::optional<std::wstring> HidLastError(HidConnection&) { return std::nullopt; }

// The first entry with the matching usage page decides: if it does not open, the result is null
// and later entries are not tried.
std::unique_ptr<HidConnection> HidOpenFixedDevice() {
    for (const auto& entry : HidListDevices(0x0A12, 0x0001))
        if (entry.primaryUsagePage == 0xFF00) return HidOpenByPath(entry.path);
    return nullptr;
}

// ---- the update's operations -----------------------------------------------------------------

bool IsHidInterfaceOf(const std::string& path, const std::string& entryPath, std::uint8_t interfaceNumber) {
    if (entryPath.empty()) return false;
    const std::string interface = kit::UsbInterfaceEntryPath(entryPath, interfaceNumber);
    // The slash keeps numbers apart: an interface path ending in "@1" takes in "@1/x" but not
    // "@10". An empty entry path is refused earlier, so it cannot match a device by accident.
    return path == interface || path.starts_with(interface + "/");
}

std::unique_ptr<HidConnection> HidOpenDeviceInterface(std::uint16_t vendorId, std::uint16_t productId,
                                                      const std::string& entryPath) {
    std::optional<std::string> pathToOpen;
    for (const auto& entry : HidListDevices(vendorId, productId)) {
        // HidListDevices reads an id of 0 as any; this comparison makes it match only a device
        // whose id really is 0.
        if (entry.vendorId != vendorId || entry.productId != productId) continue;
        LoggerObjc::DebugObjc("cur_dev->path = " + entry.path);
        // The headset is chosen by its exact path: a neighbour's path may contain this one's text.
        if (IsHidInterfaceOf(entry.path, entryPath)) {
            LoggerObjc::DebugObjc("path_to_open = " + entry.path);
            // The loop goes on after a match, so with several the last one listed is opened.
            // HidFindExternalFlashPath returns the first.
            pathToOpen = entry.path;
        }
    }
    if (!pathToOpen) return nullptr;
    return HidOpenByPath(*pathToOpen);
}

bool HidSendReport(HidConnection& connection, std::span<const std::uint8_t> bytes) {
    return connection.SetReport(HidReportType::Output, bytes) != -1;
}

// A busy answer starts another read with a full timeout, so the total wait has no fixed limit
// while busy answers keep coming. With a time limit that runs out the status stays at 255 and the
// result is false. The reset indicator is not looked at here, unlike in
// HidSendCommandWaitAcknowledge.
bool HidWaitAcknowledge(HidConnection& connection) {
    for (;;) {
        const auto answer = ReadAcknowledgement(connection);
        if (answer.read < 0) return false;
        if (answer.status == kStatusDone) return true;
        if (answer.status != kStatusBusy) return false;  // refused, or nothing came in time
    }
}

namespace {

// Whether the headset behind `connection` has left the bus: its removal came, or its interface is gone
// while the removal is still on its way to the reader.
bool HasLeft(const HidConnection& connection) {
    if (connection.IsDisconnected()) return true;
    const auto device = connection.Device();
    return !device || !device->IsAttached();
}

// The headset restarts: the old connection dies with its enumeration, and the new one comes when the
// chip and the system are done with it (seconds on a busy machine). Go on with it once it opens.
bool ReopenAfterReset(HidConnection& connection, const std::string& entryPath, std::uint16_t vendorId,
                      std::uint16_t productId) {
    const auto current = GetHidAccessSettings();
    // Taken before the pause, so the pause counts against it: with 10 s to return and a pause of 3
    // s, 7 s are left for polling. The loop tries to open once even if the deadline has already
    // passed.
    const platform::TimePoint deadline = platform::Now() + current.resetReturn;
    platform::SleepFor(current.resetPause);
    // Drops the manager made before the restart, so the search below starts from a new one.
    HidAccessExit();
    HidAccessInit();
    for (;;) {
        if (auto reopened = HidOpenDeviceInterface(vendorId, productId, entryPath)) {
            // The caller's reference now leads to the restarted headset. If it does not come back,
            // `connection` keeps its old channel.
            connection.TakeOver(std::move(reopened));
            return true;
        }
        if (platform::Now() >= deadline || platform::IsShuttingDown()) break;
        // The last sleep is cut to end at the deadline, which leaves one more try at that moment.
        platform::SleepFor(std::min<platform::Duration>(current.resetPoll, deadline - platform::Now()));
    }
    LoggerObjc::DebugObjc("HidSendCommandWaitAcknowledge(): the device did not come back after its reset");
    return false;
}

}  // namespace

// Sends the first 8 bytes of `command` and reads answers until one settles it. True means the
// headset answered done, or it restarted and its interface was opened again; in the second case
// `connection` holds a new channel. A command shorter than 8 bytes is refused unsent.
bool HidSendCommandWaitAcknowledge(HidConnection& connection, std::span<const std::uint8_t> command,
                                   const std::string& entryPath, std::uint16_t vendorId,
                                   std::uint16_t productId) {
    if (command.size() < kCommandLength || connection.IsDisconnected()) return false;
    // A chip may restart before its host has read the acknowledgement that announces it (it queues the
    // acknowledgement and resets in the same transfer), and the reset drops it: a headset that leaves
    // while its command is under way is that reset all the same. Whether the command took, the chip
    // tells the step's next command once it is back.
    auto resetUnannounced = [&] {
        LoggerObjc::DebugObjc(
            "HidSendCommandWaitAcknowledge(): the device left before its acknowledgement was read, waiting "
            "for it to come back");
        return ReopenAfterReset(connection, entryPath, vendorId, productId);
    };
    // A failed send counts as a restart only if the headset is gone; if it is still attached, the
    // command simply failed.
    if (connection.SetReport(HidReportType::Output, command.first(kCommandLength)) < 0)
        return HasLeft(connection) && resetUnannounced();
    for (;;) {
        const auto answer = ReadAcknowledgement(connection);
        // Covers a timeout as well as a read error. A timeout with the headset still attached
        // falls through to the status checks, where 255 gives false.
        if (answer.read <= 0 && HasLeft(connection)) return resetUnannounced();
        if (answer.read < 0) return false;
        if (answer.status == kStatusDone) return true;
        if (answer.status != kStatusBusy) return false;
        // Busy without a reset means read on: {1, 0, 1} followed by {1, 0, 0} ends in success.
        // Busy with a reset indicator of 1 leads to the reopening below. Done is tested earlier,
        // so there the indicator plays no part.
        if (answer.reset != 1) continue;
        return ReopenAfterReset(connection, entryPath, vendorId, productId);
    }
}

std::optional<std::string> HidFindExternalFlashPath(std::uint16_t vendorId, std::uint16_t productId,
                                                    const std::string& entryPath) {
    for (const auto& entry : HidListDevices(vendorId, productId))
        if (entry.vendorId == vendorId && entry.productId == productId &&
            IsHidInterfaceOf(entry.path, entryPath))
            return entry.path;
    // The manager is dropped only when nothing was found; after a match it stays for the next
    // call.
    HidAccessExit();
    return std::nullopt;
}

// Turns lines of the form "@address word" into bytes, high byte first: "@0 12AB" gives 0x12 and
// 0xAB. The address must be there for the line to parse, but it does not place the bytes, which
// come out in line order. A count below the buffer's size means that the input ended or a line had
// another form.
std::size_t ReadImageWordBytes(ImageWordFile& file, std::span<std::uint8_t> buffer) {
    constexpr std::size_t kLineLimit = 198;
    std::size_t produced = 0;
    while (produced < buffer.size()) {
        // The low byte of a word waits here when the buffer fills between its two bytes. With a
        // buffer of 3, two lines give three bytes, and the fourth comes first in the next call on
        // the same `file`.
        if (file.pending) {
            buffer[produced++] = *file.pending;
            file.pending.reset();
            continue;
        }
        std::string line;
        if (!std::getline(file.stream, line)) break;
        if (line.size() > kLineLimit) line.resize(kLineLimit);
        unsigned long address = 0;
        unsigned int word = 0;
        if (std::sscanf(line.c_str(), "@%lX %X", &address, &word) != 2) break;
        buffer[produced++] = static_cast<std::uint8_t>(word >> 8 & 0xFF);
        file.pending = static_cast<std::uint8_t>(word & 0xFF);
    }
    return produced;
}
