/*
 * Gathers the USB and HID events of one device over a short time window and turns them into a
 * single arrival or removal notification. Each event pushes the timer's deadline back; when the
 * timer fires, CloseWindow takes the record off the listener's list, lets DecideDebounce weigh the
 * collected connect types and posts the result. The same record also carries HID commands, either
 * on its stored device or on a freshly opened one, with answers landing asynchronously in the data
 * field. The fields sit behind one non-recursive mutex, which is taken after the listener's lock
 * where both are needed.
 */
#include "native/DevicePropertiesClass.h"

#include <algorithm>

#include "foundation/Logger.h"
#include "native/DeviceManager_objc.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/usb/UsbHost.h"

namespace {

using platform::usb::HidReportType;

// An absent id prints as 0, so the log text does not tell a missing id from a real zero.
std::string Number(const std::optional<std::int64_t>& value) { return std::to_string(value.value_or(0)); }

// Fits a command to the fixed report length: 25 bytes lose the last 6, while 3 bytes are followed
// by 16 zeros, because the array starts zeroed.
std::array<std::uint8_t, DevicePropertiesClass::kHidCommandLength> CommandReport(
    std::span<const std::uint8_t> buffer) {
    std::array<std::uint8_t, DevicePropertiesClass::kHidCommandLength> report{};
    std::copy_n(buffer.begin(), std::min(buffer.size(), report.size()), report.begin());
    return report;
}

}  // namespace

// Counts the three connect types and takes the first row that fits, so the order of the tests is
// part of the rule. The callback is reached only when the counts before it leave the matter open,
// and it may answer differently from one test to the next.
DebounceDecision DecideDebounce(std::span<const std::uint32_t> connectTypes,
                                const std::function<bool()>& forceConnect) {
    int usbArrivals = 0;
    int hidArrivals = 0;
    int removals = 0;
    for (std::uint32_t type : connectTypes) {
        if (type == kConnectTypeUsbArrival) ++usbArrivals;
        if (type == kConnectTypeHidArrival) ++hidArrivals;
        if (type == kConnectTypeUsbRemoval) ++removals;
    }
    // 0 equals none of the three connect types, so an empty list passes the first and last tests
    // below without matching and ends in row 9.
    const std::uint32_t first = connectTypes.empty() ? 0 : connectTypes.front();
    const std::uint32_t last = connectTypes.empty() ? 0 : connectTypes.back();
    // Two HID arrivals weigh as much as one USB arrival or removal; the division rounds down, so 3
    // count as 1.
    const int halfHid = hidArrivals / 2;

    // A lone arrival {1} wins by count. {3, 1} is a tie and lands here only while a forced
    // reconnect is expected; otherwise it falls through to row 8.
    if (usbArrivals > removals || (usbArrivals > 0 && forceConnect())) return {1, true, true};
    if (removals > usbArrivals) return {2, false, false};
    // From here on there are as many USB arrivals as removals.
    if (hidArrivals >= 2 && removals >= 1) {
        // With {1, 3, 2, 2, 2, 2} the four HID arrivals halve to 2 against 1 removal, which gives
        // an arrival that leaves the force flag set. USB arrivals equal removals and are at least
        // 1 here, so the row 1 test already saw the flag as false; this second question matters
        // only if it was set since.
        if (halfHid > removals || forceConnect()) return {3, true, false};
        // {1, 3, 1, 3, 2, 2} has 2 removals against a half count of 1, so the device counts as
        // gone.
        if (removals > halfHid) return {4, false, false};
        // The counts are level now and only order is left to decide: {1, 2, 2, 3} ends in a
        // removal and announces one, while {3, 1, 2, 2} ends in a HID arrival and goes to row 6.
        if (last == kConnectTypeUsbRemoval) return {5, false, true};
        return {6, true, true};
    }
    // No removals means no USB arrivals either at this point, so the window held HID arrivals
    // alone.
    if (hidArrivals >= 2) return {7, true, false};
    // At most one HID arrival remains, so the first event decides: {3, 1} left and came back, an
    // arrival, while {1, 3} came and left, a removal. A lone {2} also ends in row 9.
    if (first == kConnectTypeUsbRemoval) return {8, true, true};
    return {9, false, false};
}

DevicePropertiesClass::DevicePropertiesClass(std::optional<std::int64_t> vendorId,
                                             std::optional<std::int64_t> productId,
                                             std::optional<std::string> productName,
                                             std::optional<std::string> devicePath, std::uint32_t type,
                                             HidDeviceRef inIOHIDDeviceRef, std::int32_t locationId,
                                             std::optional<std::vector<std::uint8_t>> data)
    : vendorId_(vendorId),
      productId_(productId),
      productName_(std::move(productName)),
      devicePath_(std::move(devicePath)),
      type_(type),
      hidDevice_(std::move(inIOHIDDeviceRef)),
      locationId_(locationId),
      data_(std::move(data)) {}

DevicePropertiesClass::~DevicePropertiesClass() = default;

// ---- fields ----------------------------------------------------------------------------------

std::optional<std::int64_t> DevicePropertiesClass::VendorId() const {
    // The getters return copies made under the lock, so a caller's value stays intact when another
    // thread sets the field afterwards. Two calls in a row are not one snapshot, though.
    std::lock_guard guard(mutex_);
    return vendorId_;
}

void DevicePropertiesClass::setVendorId(std::optional<std::int64_t> value) {
    std::lock_guard guard(mutex_);
    vendorId_ = value;
}

std::optional<std::int64_t> DevicePropertiesClass::ProductId() const {
    std::lock_guard guard(mutex_);
    return productId_;
}

// Reads through ProductId, which takes the mutex itself, so it must not be called with the mutex
// held. An absent id answers false.
bool DevicePropertiesClass::HasDfuModeProductId() const {
    const auto product = ProductId();
    return product && (*product == 0xFFFF || *product == 0xFFFE);
}

void DevicePropertiesClass::setProductId(std::optional<std::int64_t> value) {
    std::lock_guard guard(mutex_);
    productId_ = value;
}

std::optional<std::string> DevicePropertiesClass::ProductName() const {
    std::lock_guard guard(mutex_);
    return productName_;
}

void DevicePropertiesClass::setProductName(std::optional<std::string> value) {
    std::lock_guard guard(mutex_);
    productName_ = std::move(value);
}

std::optional<std::string> DevicePropertiesClass::DevicePath() const {
    std::lock_guard guard(mutex_);
    return devicePath_;
}

void DevicePropertiesClass::setDevicePath(std::optional<std::string> value) {
    std::lock_guard guard(mutex_);
    devicePath_ = std::move(value);
}

std::uint32_t DevicePropertiesClass::Type() const {
    std::lock_guard guard(mutex_);
    return type_;
}

void DevicePropertiesClass::setType(std::uint32_t value) {
    std::lock_guard guard(mutex_);
    type_ = value;
}

DevicePropertiesClass::HidDeviceRef DevicePropertiesClass::InIOHIDDeviceRef() const {
    std::lock_guard guard(mutex_);
    return hidDevice_;
}

void DevicePropertiesClass::setInIOHIDDeviceRef(HidDeviceRef value) {
    std::lock_guard guard(mutex_);
    hidDevice_ = std::move(value);
}

std::int32_t DevicePropertiesClass::LocationId() const {
    std::lock_guard guard(mutex_);
    return locationId_;
}

void DevicePropertiesClass::setLocationId(std::int32_t value) {
    std::lock_guard guard(mutex_);
    locationId_ = value;
}

std::optional<std::string> DevicePropertiesClass::SerialNumber() const {
    std::lock_guard guard(mutex_);
    return serialNumber_;
}

void DevicePropertiesClass::setSerialNumber(std::optional<std::string> value) {
    std::lock_guard guard(mutex_);
    serialNumber_ = std::move(value);
}

std::uint64_t DevicePropertiesClass::ArrivalNumber() const {
    std::lock_guard guard(mutex_);
    return arrivalNumber_;
}

void DevicePropertiesClass::setArrivalNumber(std::uint64_t value) {
    std::lock_guard guard(mutex_);
    arrivalNumber_ = value;
}

std::vector<std::uint32_t> DevicePropertiesClass::ConnectTypes() const {
    std::lock_guard guard(mutex_);
    return connectTypes_;
}

void DevicePropertiesClass::setConnectTypes(std::vector<std::uint32_t> value) {
    std::lock_guard guard(mutex_);
    connectTypes_ = std::move(value);
}

// Appends in the order heard; DecideDebounce depends on it, since its ties are settled by the
// first or last entry.
void DevicePropertiesClass::AddConnectType(std::uint32_t value) {
    std::lock_guard guard(mutex_);
    connectTypes_.push_back(value);
}

std::optional<std::vector<std::uint8_t>> DevicePropertiesClass::Data() const {
    std::lock_guard guard(mutex_);
    return data_;
}

void DevicePropertiesClass::setData(std::optional<std::vector<std::uint8_t>> value) {
    std::lock_guard guard(mutex_);
    data_ = std::move(value);
}

std::optional<platform::TimePoint> DevicePropertiesClass::HandleDeviceTimerDeadline() const {
    std::lock_guard guard(mutex_);
    // deadline_ keeps its old value after a timer stops, so it is handed out only while the timer
    // is active.
    if (!timer_ || !timer_->IsActive()) return std::nullopt;
    return deadline_;
}

// Takes the mutex, so the callers here log outside their own locked blocks; calling it inside one
// would deadlock.
std::string DevicePropertiesClass::Describe() const {
    std::lock_guard guard(mutex_);
    return productName_.value_or("(null)") + " " + Number(vendorId_) + " " + Number(productId_) + " " +
           std::to_string(locationId_);
}

// ---- the debounce window ---------------------------------------------------------------------

void DevicePropertiesClass::ArmTimer(platform::Duration interval) {
    // The record owns the timer, so a strong reference in the callback would keep the record alive
    // through its own timer. The weak one is empty unless a shared_ptr owns the record, and then
    // the timer would fire without effect.
    std::weak_ptr<DevicePropertiesClass> weak = weak_from_this();
    std::lock_guard guard(mutex_);
    // Each arming gets its own number, which the callback carries back to CloseWindow to show
    // whether it is still the current timer.
    const std::uint64_t generation = ++timerGeneration_;
    deadline_ = platform::Now() + interval;
    // A new timer for every arming: it belongs to the run loop of the thread that armed it.
    timer_ =
        std::make_unique<platform::Timer>(platform::RunLoop::Current(), interval, false, [weak, generation] {
            if (auto self = weak.lock()) self->Fired(generation);
        });
    // The deadline this record tells is the one its timer keeps, however late this thread gets here.
    timer_->StartAt(deadline_);
}

void DevicePropertiesClass::StartHandleDeviceTimer() {
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("DevicePropertiesClass StartHandleDeviceTimer(): start timer for device " + Describe());
    ArmTimer(kDebounceWindow);
}

// Moves the deadline of an open window. An event 0.5 s after the first finds 1.5 s left and arms
// 3.0 s, so the window closes 3.5 s after the first event instead of 2.0 s.
void DevicePropertiesClass::ContinueHandleDeviceTimer() {
    bool running = false;
    platform::Duration remaining{};
    {
        std::lock_guard guard(mutex_);
        running = timer_ && timer_->IsActive();
        if (running) {
            // If the deadline has passed but the timer is still active, the negative remainder
            // becomes zero and the device still gets the full 1.5 s extension.
            remaining = std::max(platform::Duration::zero(), deadline_ - platform::Now());
            timer_->Stop();
        }
    }
    if (!running) {
        if (Logger::IsEnabled(LogLevels::Debug))
            Logger::Debug("DevicePropertiesClass StartHandleDeviceTimer(): continue timer for device " +
                          Describe() + " failed, timer is null");
        return;
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("DevicePropertiesClass StartHandleDeviceTimer(): continue timer for device " +
                      Describe());
    // Called after the block above has released the mutex, because ArmTimer locks it again.
    ArmTimer(remaining + kDebounceExtension);
}

void DevicePropertiesClass::Fired(std::uint64_t generation) { CloseWindow(generation); }

// Passes no generation, so the stale-timer check is skipped and the window closes whichever timer
// is current.
void DevicePropertiesClass::HandleDeviceTimer_Elapsed() { CloseWindow(std::nullopt); }

void DevicePropertiesClass::CloseWindow(std::optional<std::uint64_t> firedGeneration) {
    TraceScope trace("DevicePropertiesClass", "HandleDeviceTimer_Elapsed");
    const std::string prefix = "IOServiceUsbListener HandleDeviceTimer_Elapsed(): ";
    DebounceDecision decision;
    {
        // Held until the decision is made, so that listener updates, which take the same lock,
        // cannot slip an event in between copying the types and leaving the list.
        std::lock_guard listener(DeviceManager_objc::ListenerLock());
        std::vector<std::uint32_t> types;
        {
            std::lock_guard guard(mutex_);
            // A timer that fired while an event was extending the window has been replaced: the new
            // one closes it.
            if (firedGeneration && *firedGeneration != timerGeneration_) return;
            // Outdates a firing of the current timer that is already under way: it will find a
            // different number and return without announcing a second time.
            ++timerGeneration_;
            if (timer_) timer_->Stop();
            types = connectTypes_;
        }
        DeviceManager_objc::RemoveDeviceProperties(*this);
        const bool debug = Logger::IsEnabled(LogLevels::Debug);
        if (debug) {
            Logger::Debug(prefix + "timer elapsed for device " + Describe());
            for (std::uint32_t type : types)
                Logger::Debug(prefix + "connect type " + std::to_string(type));
            Logger::Debug(prefix + (DeviceManager_objc::IsForceConnect() ? "IsForceConnect is true"
                                                                         : "IsForceConnect is false"));
        }
        // The flag is passed as a function rather than a value, so it is read at the moment a row
        // tests it. Clearing it on the next line still happens under the listener's lock.
        decision = DecideDebounce(types, [] { return DeviceManager_objc::IsForceConnect(); });
        if (decision.clearsForceConnect) DeviceManager_objc::setIsForceConnect(false);
        if (debug) {
            // Indexed by the decision's row, which runs from 1 to 9; the blank entry fills index
            // 0. A new row in DecideDebounce needs its text at the same position.
            static const char* const kRowTexts[] = {
                "",
                "post DeviceArrivalNotification 1",
                "post DeviceRemoveNotification 1",
                "post DeviceArrivalNotification Ext 1",
                "post DeviceRemoveNotification Ext 1",
                "post DeviceRemoveNotification Ext 2",
                "post DeviceArrivalNotification Ext 2",
                "post DeviceArrivalNotification Ext 2 HID only",
                "post DeviceArrivalNotification 2",
                "post DeviceRemoveNotification 2",
            };
            Logger::Debug(prefix + kRowTexts[decision.row]);
        }
    }
    // Posted without the listener's lock, on this thread: observers may call back into the listener.
    platform::NotificationCenter::Default().Post(
        decision.arrival ? "DeviceArrivalNotification" : "DeviceRemoveNotification",
        {{"device", shared_from_this()}});
    // Must follow the post: until this call the record counts as not yet announced, so someone
    // asking the listener meanwhile still learns of it.
    DeviceManager_objc::AnnouncementPosted(*this);
}

// ---- HID exchanges ---------------------------------------------------------------------------

int DevicePropertiesClass::SendHIDCommand(std::span<const std::uint8_t> buffer) {
    // The local shared reference keeps the device alive through the send even if another thread
    // replaces the record's device.
    auto device = InIOHIDDeviceRef();
    // 0 here means nothing was attempted, so the caller cannot tell it from a successful send.
    if (buffer.empty() || !device) return 0;
    const auto report = CommandReport(buffer);
    return device->SetReport(HidReportType::Output, kHidReportId, report) ==
                   platform::kernel::kIOReturnSuccess
               ? 0
               : 1;
}

// Each report replaces the stored data, so only the latest is kept. The weak reference avoids a
// cycle, as the record holds the device and the device holds this callback.
void DevicePropertiesClass::RegisterInputHandler(platform::usb::HidDevice& device) {
    std::weak_ptr<DevicePropertiesClass> weak = weak_from_this();
    device.RegisterInputReportCallback(kInputBufferSize, [weak](std::span<const std::uint8_t> report) {
        // Each record keeps its own answer: two headsets never read each other's reports.
        if (auto self = weak.lock()) self->setData(std::vector<std::uint8_t>(report.begin(), report.end()));
    });
}

// Returns without waiting for the answer; callers watch Data until it is present. Clearing comes
// first and the handler goes in before the send, so an old answer is not mistaken for the new one
// and a quick reply is neither missed nor erased.
void DevicePropertiesClass::ReadHIDData(std::span<const std::uint8_t> buffer) {
    auto device = InIOHIDDeviceRef();
    if (buffer.empty() || !device) return;
    setData(std::nullopt);
    RegisterInputHandler(*device);
    const auto report = CommandReport(buffer);
    device->SetReport(HidReportType::Output, kHidReportId, report);
}

// Opens a new device object on the first attached HID interface at the record's location, or
// returns null when there is no host or no match. The caller's reference and the one stored in the
// record both keep it open.
DevicePropertiesClass::HidDeviceRef DevicePropertiesClass::NewInstance(bool readAnswer) {
    auto host = platform::usb::GetUsbHost();
    if (!host) return nullptr;
    const std::int32_t location = LocationId();
    for (const auto& interface : host->HidInterfaces()) {
        const auto property =
            platform::kernel::NumberProperty(interface->Properties(), platform::usb::kHidLocationIdKey);
        // The property is narrowed to the signed 32-bit form the record uses: 0x80100000 becomes
        // -2146435072 on both sides, where an unconverted comparison would fail.
        if (!interface->IsAttached() || !property || static_cast<std::int32_t>(*property) != location)
            continue;
        auto device = std::make_shared<platform::usb::HidDevice>(interface);
        device->ScheduleWithRunLoop(platform::RunLoop::Main());
        // Registered before Open, so the handler is in place for the first report the opened
        // device delivers, on the main run loop.
        if (readAnswer) RegisterInputHandler(*device);
        device->Open(false);
        std::lock_guard guard(mutex_);
        // The previous instance of the same kind closes as this one takes its place.
        (readAnswer ? readInstance_ : sendInstance_) = device;
        return device;
    }
    return nullptr;
}

void DevicePropertiesClass::ReadHIDDataFromNewInstance(std::span<const std::uint8_t> buffer) {
    // The record's own HID device only has to exist; the command goes out on the new instance. If
    // none can be opened, Data stays cleared.
    if (buffer.empty() || !InIOHIDDeviceRef()) return;
    setData(std::nullopt);
    auto device = NewInstance(true);
    if (!device) return;
    const auto report = CommandReport(buffer);
    device->SetReport(HidReportType::Output, kHidReportId, report);
}

int DevicePropertiesClass::SendHIDCommandForNewInstance(std::span<const std::uint8_t> buffer) {
    if (buffer.empty() || !InIOHIDDeviceRef()) return 0;
    setData(std::nullopt);
    // No input handler is registered on this instance, so its replies do not reach Data.
    auto device = NewInstance(false);
    if (!device) return 0;
    const auto report = CommandReport(buffer);
    const auto result = device->SetReport(HidReportType::Output, kHidReportId, report);
    // The status is made unsigned before masking to its low byte: 0xE00002C0 gives 0xC0, returned
    // as 192.
    return result == platform::kernel::kIOReturnSuccess
               ? 0
               : static_cast<int>(static_cast<std::uint32_t>(result) & 0xFF);
}
