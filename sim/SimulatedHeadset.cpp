/*
 * Models a headset behind a USB bus: requests arrive through a HeadsetSession, are checked against
 * claims and faults, answered from the layout, the key stores, the DFU state machine or the HID
 * function, and recorded. An enumeration has a generation number, which its session carries; once
 * generation_ differs, the session gets Disconnected. mutex_ guards the state and changed_ wakes
 * waiting readers. The bus calls in here with its notify lock held, so Unplug, ReEnumerate and the
 * HID callbacks run with mutex_ released, and requests compare the generation again after such a
 * gap.
 */
#include "sim/SimulatedHeadset.h"

#include <algorithm>
#include <atomic>

#include "platform/dispatch/Queue.h"
#include "platform/kernel/UsbRegistryNames.h"
#include "sim/HeadsetSession.h"
#include "sim/SimulatedBus.h"

namespace sim {

namespace kit = platform::kernel;
namespace usb = platform::kernel::StandardUSB;
using kit::UsbTransferResult;
using kit::UsbTransferStatus;

namespace {

// SendHidInputReport drops the oldest reports past this count, so a queue nobody reads holds the
// newest 32.
constexpr std::size_t kHidInputQueueLimit = 32;

// Shared by all headsets, so two enumerations do not get the same number. It starts at 1 because
// generation 0 means off the bus, and it is atomic because headsets draw from it under different
// mutexes.
std::atomic<std::uint64_t> nextGeneration{1};

bool IsIn(const usb::DeviceRequest& setup) { return (setup.bmRequestType & usb::kRequestDirectionIn) != 0; }

// Bits 5 and 6 hold the type and bits 0 to 4 the recipient: 0xA1 gives type 0x20 (class) here and
// recipient 1 (interface) below.
std::uint8_t RequestType(const usb::DeviceRequest& setup) { return setup.bmRequestType & 0x60; }

std::uint8_t Recipient(const usb::DeviceRequest& setup) { return setup.bmRequestType & 0x1F; }

// A fault's own function replaces the default damage and may change the length, so callers must
// take the size again afterwards. The default inverts the bytes from `keep` on, 0x12 becoming
// 0xED; an answer no longer than `keep` stays as it was.
void Corrupt(const Fault& fault, std::vector<std::uint8_t>& bytes, std::size_t keep) {
    if (fault.corrupt) {
        fault.corrupt(bytes);
        return;
    }
    for (std::size_t i = keep; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
}

// Wraps the words in a string descriptor so that the kit's decoder can read them. They go in low
// byte first up to the first zero word: {0x0041, 0x0042, 0} becomes 06 03 41 00 42 00.
std::string Utf16Words(const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> descriptor{0, 3};
    for (std::uint16_t word : words) {
        if (word == 0) break;
        descriptor.push_back(static_cast<std::uint8_t>(word & 0xFF));
        descriptor.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    // The length field is one byte and a descriptor of 16-bit units has an even length, hence the
    // cap of 254.
    descriptor[0] = static_cast<std::uint8_t>(std::min<std::size_t>(descriptor.size(), 254));
    return kit::StringDescriptorText(descriptor.data(), descriptor.size());
}

}  // namespace

// The headset has to live in a shared_ptr: JoinBus and ReEnumerate use weak_from_this, Unplug and
// PowerCycle shared_from_this.
std::shared_ptr<SimulatedHeadset> SimulatedHeadset::Create(HeadsetConfig config) {
    return std::shared_ptr<SimulatedHeadset>(new SimulatedHeadset(std::move(config)));
}

// The other members read config_, since the parameter has been moved from; config_ must therefore
// stay declared ahead of them.
SimulatedHeadset::SimulatedHeadset(HeadsetConfig config)
    : config_(std::move(config)),
      mode_(config_.mode),
      stores_(config_.psKeys),
      dfu_(DfuStateMachine::Settings{config_.dfuTransferSize, config_.detachTimeoutMs,
                                     config_.manifestationTolerant, config_.latencies.blockProgramming,
                                     config_.latencies.manifestation, config_.manifestSilence,
                                     config_.keepImage}) {
    dfu_.SetFirmware(config_.firmware);
    // Builds the layout now, so the ids and the product string can be asked for before the headset
    // is plugged in.
    EnterMode(mode_);
}

SimulatedHeadset::~SimulatedHeadset() = default;

// ---- identity --------------------------------------------------------------------------------

HeadsetMode SimulatedHeadset::Mode() const {
    std::lock_guard guard(mutex_);
    return mode_;
}

bool SimulatedHeadset::IsPlugged() const {
    std::lock_guard guard(mutex_);
    // generation_ is set before the observers hear of an enumeration and announced_ after, so this
    // is false while they are being told and while the headset is away for a re-enumeration.
    return generation_ != 0 && announced_ == generation_;
}

std::uint16_t SimulatedHeadset::VendorId() const {
    std::lock_guard guard(mutex_);
    return layout_.vendorId;
}

std::uint16_t SimulatedHeadset::ProductId() const {
    std::lock_guard guard(mutex_);
    return layout_.productId;
}

std::string SimulatedHeadset::ProductString() const {
    std::lock_guard guard(mutex_);
    return layout_.product;
}

std::string SimulatedHeadset::RegistryName() const {
    std::lock_guard guard(mutex_);
    return RegistryNameLocked();
}

// Needs mutex_ held; RegistryName is the form that locks for itself. A configured name wins over
// the product string in every mode.
std::string SimulatedHeadset::RegistryNameLocked() const {
    return config_.registryName ? *config_.registryName : layout_.product;
}

std::uint8_t SimulatedHeadset::BusNumber() const {
    auto bus = bus_.lock();
    return bus ? bus->Number() : 0;
}

std::vector<std::uint8_t> SimulatedHeadset::Ports() const {
    std::lock_guard guard(mutex_);
    return ports_;
}

std::uint32_t SimulatedHeadset::LocationId() const {
    // Ports locks mutex_, which is not recursive, so this method and PortPath must not be called
    // with it held.
    const auto ports = Ports();
    return ports.empty() ? 0 : kit::UsbLocationId(BusNumber(), ports);
}

std::string SimulatedHeadset::PortPath() const {
    const auto ports = Ports();
    return ports.empty() ? std::string() : kit::UsbPortPath(BusNumber(), ports);
}

std::string SimulatedHeadset::EntryPath() const {
    {
        // While the bus's observers are being told, the path is already the device's.
        std::lock_guard guard(mutex_);
        if (generation_ == 0) return {};
    }
    // The guard's scope has ended because RegistryName and LocationId take the same mutex.
    return kit::UsbDeviceEntryPath(BusNumber(), RegistryName(), LocationId());
}

std::optional<HidInterfaceInfo> SimulatedHeadset::HidInterface() const {
    // Both values are worked out before the lock below, since their methods lock for themselves.
    const std::string entryPath = EntryPath();
    const std::uint32_t location = LocationId();
    std::lock_guard guard(mutex_);
    const InterfaceLayout* hid = layout_.InterfaceWith(InterfaceFunction::Hid);
    // Checked under this lock, as the headset may have left the bus after the path was built.
    if (!hid || generation_ == 0) return std::nullopt;
    HidInterfaceInfo info;
    info.path = kit::UsbInterfaceEntryPath(entryPath, hid->number);
    info.vendorId = layout_.vendorId;
    info.productId = layout_.productId;
    info.releaseNumber = layout_.bcdDevice;
    info.locationId = location;
    info.manufacturer = layout_.manufacturer;
    info.product = layout_.product;
    info.serialNumber = layout_.serialNumber;
    return info;
}

DeviceLayout SimulatedHeadset::Layout() const {
    std::lock_guard guard(mutex_);
    return layout_;
}

std::set<std::uint8_t> SimulatedHeadset::ClaimedInterfaces() const {
    std::lock_guard guard(mutex_);
    return claimed_;
}

// ---- DFU and store ---------------------------------------------------------------------------

std::uint8_t SimulatedHeadset::DfuState() const {
    std::lock_guard guard(mutex_);
    // The state machine is given the present time because some of its states end by the clock,
    // without a request to move them on.
    return dfu_.State(platform::Now());
}

std::uint8_t SimulatedHeadset::DfuStatus() const {
    std::lock_guard guard(mutex_);
    return dfu_.Status();
}

std::vector<std::uint8_t> SimulatedHeadset::ReceivedImage() const {
    std::lock_guard guard(mutex_);
    return dfu_.ReceivedImage();
}

std::size_t SimulatedHeadset::ReceivedImageSize() const {
    std::lock_guard guard(mutex_);
    return dfu_.ReceivedImageSize();
}

std::vector<std::uint8_t> SimulatedHeadset::Firmware() const {
    std::lock_guard guard(mutex_);
    dfu_.State(platform::Now());  // a manifestation may have ended
    return dfu_.Firmware();
}

int SimulatedHeadset::ManifestedDownloads() const {
    std::lock_guard guard(mutex_);
    // Lets a manifestation that has run its time end first, so that the count includes it.
    dfu_.State(platform::Now());
    return dfu_.ManifestedDownloads();
}

std::optional<std::vector<std::uint16_t>> SimulatedHeadset::PsKey(std::uint16_t key, PsStore store) const {
    std::lock_guard guard(mutex_);
    // Find returns a pointer into the stores, so the words are copied out while the lock is held.
    const auto* words = stores_.Find(key, store);
    if (!words) return std::nullopt;
    return *words;
}

void SimulatedHeadset::SetPsKey(std::uint16_t key, std::vector<std::uint16_t> words, PsStore store) {
    std::lock_guard guard(mutex_);
    // Replaces the key's words in the given store. A new USB product string does not change
    // layout_ at once: EnterMode reads it when the headset next enters run-time mode.
    stores_.Store(store)[key] = std::move(words);
}

void SimulatedHeadset::ErasePsKey(std::uint16_t key) {
    std::lock_guard guard(mutex_);
    // Erases from the implementation store only; a value of the same key in another store stays.
    stores_.Store(kPsStoreImplementation).erase(key);
}

PsKeyStore SimulatedHeadset::PsKeys() const {
    std::lock_guard guard(mutex_);
    return stores_.Store(kPsStoreImplementation);
}

void SimulatedHeadset::SendHciEvent(std::vector<std::uint8_t> event) {
    {
        std::lock_guard guard(mutex_);
        // An empty event is refused because ReadEvent would turn it into a completed read of zero
        // bytes.
        if (generation_ == 0 || event.empty()) return;
        // Ready at once, without the answer latency, yet it queues behind earlier events: a reader
        // looks at the front one alone, so an event that is not due yet holds this one back.
        events_.push_back(PendingEvent{std::move(event), 0, platform::Now()});
    }
    changed_.notify_all();
}

// ---- HID -------------------------------------------------------------------------------------

void SimulatedHeadset::SetHidFunction(std::shared_ptr<HidFunction> function) {
    std::lock_guard guard(mutex_);
    hid_ = std::move(function);
}

// Puts the report in the queue for readers and also hands it to the observers. Off the bus, or in
// a layout without a HID interface, it is dropped.
void SimulatedHeadset::SendHidInputReport(std::vector<std::uint8_t> report) {
    std::vector<HidInputObserver> observers;
    {
        std::lock_guard guard(mutex_);
        if (generation_ == 0 || !layout_.InterfaceWith(InterfaceFunction::Hid)) return;
        hidInput_.push_back(report);
        while (hidInput_.size() > kHidInputQueueLimit)
            hidInput_.pop_front();
        // The observers are copied under the lock and called after it, so that they may call the
        // headset themselves.
        for (const auto& [token, observer] : hidObservers_)
            observers.push_back(observer);
    }
    changed_.notify_all();
    for (const auto& observer : observers)
        observer(report);
}

// A way in beside the session: it takes no fault, needs no claim and waits no latency, but the
// report is recorded. False means that no HID interface is present to take it.
bool SimulatedHeadset::WriteHidOutputReport(std::span<const std::uint8_t> report) {
    {
        std::lock_guard guard(mutex_);
        if (generation_ == 0 || !layout_.InterfaceWith(InterfaceFunction::Hid)) return false;
        RequestRecord record;
        record.operation = Operation::HidOutputReport;
        record.mode = mode_;
        record.dataOut.assign(report.begin(), report.end());
        record.at = platform::Now();
        Record(std::move(record));
    }
    // Done after the lock is released, as the function may answer through SendHidInputReport,
    // which takes it.
    DeliverOutputReport(report);
    return true;
}

std::optional<std::vector<std::uint8_t>> SimulatedHeadset::ReadHidInputReport(platform::Duration timeout) {
    std::unique_lock lock(mutex_);
    // Ends on a report or at the time-out. Leaving the bus empties the queue but does not cut this
    // wait short. The queue is shared with interrupt reads through Transfer, so a report goes to
    // whichever reader takes it first.
    platform::WaitFor(lock, changed_, timeout, [&] { return !hidInput_.empty(); });
    if (hidInput_.empty()) return std::nullopt;
    auto report = std::move(hidInput_.front());
    hidInput_.pop_front();
    return report;
}

int SimulatedHeadset::AddHidInputObserver(HidInputObserver observer) {
    std::lock_guard guard(mutex_);
    const int token = nextObserver_++;
    hidObservers_.emplace(token, std::move(observer));
    return token;
}

void SimulatedHeadset::RemoveHidInputObserver(int token) {
    std::lock_guard guard(mutex_);
    hidObservers_.erase(token);
}

void SimulatedHeadset::DeliverOutputReport(std::span<const std::uint8_t> report) {
    // The copied shared_ptr keeps the function alive through the call, even if SetHidFunction
    // replaces it meanwhile.
    std::shared_ptr<HidFunction> function;
    {
        std::lock_guard guard(mutex_);
        function = hid_;
    }
    if (function) function->OnOutputReport(*this, report);
}

// ---- faults and record -----------------------------------------------------------------------

void SimulatedHeadset::InjectFault(Fault fault) {
    std::lock_guard guard(mutex_);
    // Read before the move, because the braces below are evaluated from left to right. The armed
    // copies count down while the fault keeps its original numbers. A negative `times` does not
    // run out.
    const int skip = fault.skip;
    const int times = fault.times;
    faults_.push_back(ArmedFault{std::move(fault), skip, times});
}

void SimulatedHeadset::ClearFaults() {
    std::lock_guard guard(mutex_);
    faults_.clear();
}

// Picks the fault that strikes this request and uses up one of its times; needs mutex_ held.
// `detail` is a narrower name for the same request, so a fault on GetStringDescriptor also matches
// a GetDescriptor that asks for a string. With aimedOnly neither Any nor the detail matches.
std::optional<Fault> SimulatedHeadset::TakeFault(Operation operation, std::optional<Operation> detail,
                                                 bool aimedOnly) {
    std::optional<Fault> struck;
    // The loop goes on after a hit so that other faults count the request in their `skip`. With A
    // (skip 0, times 1) and B (skip 1, times 1) on one operation, the first request strikes A and
    // brings B to 0, and the second strikes B.
    for (auto& armed : faults_) {
        if (aimedOnly
                ? armed.fault.on != operation
                : armed.fault.on != Operation::Any && armed.fault.on != operation && armed.fault.on != detail)
            continue;
        // Both conditions stand before the skip count, so requests that come before the awaited
        // moment do not use it up.
        if (armed.fault.afterFinalDownload && !dfu_.FinalDownloadTaken()) continue;
        if (armed.fault.afterBlock && !armed.blockSent) continue;
        if (armed.skip > 0) {
            --armed.skip;
            continue;
        }
        if (struck || armed.times == 0) continue;
        if (armed.times > 0) --armed.times;
        // A copy, since the entry may be erased below.
        struck = armed.fault;
    }
    // Erased after the loop, because removing entries inside it would invalidate its iterators. A
    // fault armed with zero times goes here too, without having struck.
    std::erase_if(faults_, [](const ArmedFault& armed) { return armed.times == 0; });
    return struck;
}

// Opens the gate of faults that wait for this block. Control calls it after TakeFault, so such a
// fault strikes a request after the block's download and not that download itself.
void SimulatedHeadset::NoteBlockSent(std::uint16_t block) {
    for (auto& armed : faults_)
        if (armed.fault.afterBlock == block) armed.blockSent = true;
}

// Needs mutex_ held. The oldest records go first once the limit is passed, and a limit of 0 keeps
// none.
void SimulatedHeadset::Record(RequestRecord record) {
    if (config_.recordLimit == 0) return;
    record_.push_back(std::move(record));
    while (record_.size() > config_.recordLimit)
        record_.pop_front();
}

std::vector<RequestRecord> SimulatedHeadset::Requests() const {
    std::lock_guard guard(mutex_);
    return {record_.begin(), record_.end()};
}

std::vector<RequestRecord> SimulatedHeadset::Requests(Operation operation) const {
    std::lock_guard guard(mutex_);
    std::vector<RequestRecord> found;
    for (const auto& record : record_)
        if (record.operation == operation) found.push_back(record);
    return found;
}

std::size_t SimulatedHeadset::CountRequests(Operation operation) const {
    std::lock_guard guard(mutex_);
    // Counts the records still kept: requests pushed out by recordLimit or removed by
    // ClearRequests are not in it.
    return static_cast<std::size_t>(
        std::count_if(record_.begin(), record_.end(),
                      [&](const RequestRecord& record) { return record.operation == operation; }));
}

void SimulatedHeadset::ClearRequests() {
    std::lock_guard guard(mutex_);
    record_.clear();
}

void SimulatedHeadset::SetLatencies(const Latencies& latencies) {
    std::lock_guard guard(mutex_);
    // The timings live in two places: requests read config_, while the state machine holds its own
    // copies of the two DFU times. A change has to reach both.
    config_.latencies = latencies;
    dfu_.SetTiming(latencies.blockProgramming, latencies.manifestation);
}

platform::Duration SimulatedHeadset::DeviceWaits() const {
    std::lock_guard guard(mutex_);
    return waits_;
}

platform::Duration SimulatedHeadset::SleptDeviceWaits() const {
    std::lock_guard guard(mutex_);
    return slept_;
}

void SimulatedHeadset::ClearDeviceWaits() {
    std::lock_guard guard(mutex_);
    waits_ = {};
    slept_ = {};
}

void SimulatedHeadset::SetHostSettle(platform::Duration settle) {
    std::lock_guard guard(mutex_);
    // Read when a headset comes back, so a new value also applies to a re-enumeration already
    // under way.
    hostSettle_ = settle;
}

// Needs mutex_ held. waits_ sums what the model asked for and slept_ what the clock showed to have
// passed. Zero and negative amounts are left out, so a sum cannot shrink.
void SimulatedHeadset::AddWait(platform::Duration asked, platform::Duration slept) {
    if (asked > platform::Duration::zero()) waits_ += asked;
    if (slept > platform::Duration::zero()) slept_ += slept;
}

// ---- modes and the bus -----------------------------------------------------------------------

std::string SimulatedHeadset::ProductStringLocked() const {
    // Reads mode_, so EnterMode must set that first. Run-time mode takes the name from the key
    // store if the key yields some text, and otherwise from the configuration.
    if (mode_ == HeadsetMode::Dfu) return config_.dfuProduct;
    const auto* words = stores_.Find(kPsKeyUsbProductString, 0);
    if (words && !words->empty()) {
        std::string text = Utf16Words(*words);
        if (!text.empty()) return text;
    }
    return config_.product;
}

// Starts the device side of an enumeration afresh; outside the constructor the caller holds
// mutex_. Stores, faults, records, the HID function and the wait sums carry over, while the layout
// is rebuilt and the queues are emptied. The caller draws the new generation afterwards.
void SimulatedHeadset::EnterMode(HeadsetMode mode) {
    mode_ = mode;
    layout_ =
        mode == HeadsetMode::RunTime ? RunTimeLayout(config_, ProductStringLocked()) : DfuModeLayout(config_);
    // Back to unconfigured: Transfer stalls until a configuration is set again, and claims from
    // before do not count for the new enumeration.
    configuration_ = 0;
    claimed_.clear();
    events_.clear();
    hidInput_.clear();
    bccmd_ = BccmdResponder();
    if (mode == HeadsetMode::RunTime)
        dfu_.EnterRunTime();
    else
        dfu_.EnterDfuMode();
}

bool SimulatedHeadset::IsCurrent(std::uint64_t generation) const {
    std::lock_guard guard(mutex_);
    // The test against 0 matters because generation_ is 0 off the bus, where a session numbered 0
    // would otherwise match.
    return generation != 0 && generation == generation_;
}

// Called by the bus with its notify lock held; takes the headset onto the bus and returns its new
// session. Nullptr means that it still sits on another live bus. The headset does not count as
// plugged until Announced.
std::shared_ptr<HeadsetSession> SimulatedHeadset::JoinBus(const std::shared_ptr<SimulatedBus>& bus,
                                                          std::vector<std::uint8_t> ports) {
    std::lock_guard guard(mutex_);
    // A bus that has been destroyed does not hold the headset back.
    if (!bus_.expired() && bus_.lock() != bus) return nullptr;
    const bool firstTime = !everPlugged_;
    everPlugged_ = true;
    bus_ = bus;
    ports_ = std::move(ports);
    // Makes a delayed return from an earlier ReEnumerate find a stale token and give up.
    ++rejoinToken_;
    // The first plug uses the configured mode. Later ones ask the firmware: without a valid one
    // the headset comes up in DFU mode, as after a download that was cut off.
    EnterMode(firstTime ? config_.mode : (dfu_.FirmwareValid() ? HeadsetMode::RunTime : HeadsetMode::Dfu));
    // Drawn before the session is made, since the session keeps the number. The descriptors it
    // gets are copies, so they go on describing this enumeration after a mode switch.
    generation_ = nextGeneration++;
    return std::make_shared<HeadsetSession>(weak_from_this(), generation_, bus->Number(), ports_,
                                            RegistryNameLocked(), config_.registryName.has_value(),
                                            layout_.DeviceDescriptor(), layout_.ConfigurationDescriptor());
}

void SimulatedHeadset::Announced(std::uint64_t generation) {
    std::lock_guard guard(mutex_);
    // An observer may have reset or unplugged the headset during its callback; the old
    // announcement then must not mark a newer enumeration as announced.
    if (generation == generation_) announced_ = generation;
}

void SimulatedHeadset::LeftBus() {
    {
        std::lock_guard guard(mutex_);
        // From here the calls of existing sessions answer Disconnected. Mode and layout stay as
        // they are until the next JoinBus.
        generation_ = 0;
        bus_.reset();
        ports_.clear();
        ++rejoinToken_;
        events_.clear();
        hidInput_.clear();
    }
    // Readers blocked in WaitOut, ReadEvent or a HID read compare the generation when woken and
    // end at once instead of at their time-out.
    changed_.notify_all();
}

void SimulatedHeadset::Unplug() {
    // Goes through the bus so that the slot is freed and the observers are told. The bus then
    // calls LeftBus, which locks mutex_, so a caller must have let go of it.
    if (auto bus = bus_.lock()) bus->Unplug(shared_from_this());
}

void SimulatedHeadset::PowerCycle() {
    auto bus = bus_.lock();
    if (!bus) return;
    // Read before the unplug, because LeftBus clears the ports.
    const auto ports = Ports();
    bus->Unplug(shared_from_this());
    bus->Plug(shared_from_this(), ports);
}

// Comes back in run-time mode whatever the firmware's state, unlike PowerCycle, which lets JoinBus
// decide.
void SimulatedHeadset::WarmReset() { ReEnumerate(false); }

// Takes the headset off the bus and brings it back as a new enumeration after the configured
// delay. It must be called without mutex_, since it takes that lock and then the bus's. Unlike
// LeftBus it keeps bus_ and ports_, so the headset returns to the same place.
void SimulatedHeadset::ReEnumerate(bool intoDfuMode) {
    auto bus = bus_.lock();
    if (!bus) return;
    platform::Duration delay;
    std::uint64_t token;
    {
        std::lock_guard guard(mutex_);
        generation_ = 0;
        events_.clear();
        hidInput_.clear();
        // The delayed return carries this number; an unplug, a plug or another reset raises the
        // counter and so cancels it.
        token = ++rejoinToken_;
        delay = config_.latencies.reEnumeration;
        leftBusAt_ = platform::Now();
    }
    changed_.notify_all();
    // Called after the lock is released: Plug takes the bus's notify lock first and the headset's
    // second, and the reverse order here could deadlock.
    bus->Left(*this);

    auto rejoin = [weak = weak_from_this(), weakBus = std::weak_ptr<SimulatedBus>(bus), token, intoDfuMode,
                   delay] {
        // The references are weak, so a pending return keeps neither the headset nor the bus alive
        // and does nothing once either is gone.
        auto self = weak.lock();
        auto bus = weakBus.lock();
        if (!self || !bus) return;
        std::shared_ptr<HeadsetSession> session;
        {
            std::lock_guard guard(self->mutex_);
            if (self->rejoinToken_ != token) return;  // unplugged or re-plugged meanwhile
            self->EnterMode(intoDfuMode ? HeadsetMode::Dfu : HeadsetMode::RunTime);
            // The new session works from this point, before the observers hear of it, so they can
            // send requests from their callbacks.
            self->generation_ = nextGeneration++;
            session = std::make_shared<HeadsetSession>(
                self, self->generation_, bus->Number(), self->ports_, self->RegistryNameLocked(),
                self->config_.registryName.has_value(), self->layout_.DeviceDescriptor(),
                self->layout_.ConfigurationDescriptor());
        }
        // The headset counts as back only once the bus's observers know: whoever sees it plugged
        // finds it announced.
        bus->Arrived(*self, session);
        std::lock_guard guard(self->mutex_);
        // An observer may have unplugged or reset the headset during Arrived; in that case this
        // return is neither marked as announced nor added to the waits.
        if (self->generation_ != session->Generation()) return;
        self->announced_ = self->generation_;
        // The absence began with the host's settle time: the part within it is the host's wait.
        const auto beyondSettle = [settle = self->hostSettle_](platform::Duration away) {
            // With a settle time of 100 ms, an absence of 250 ms counts as 150 ms and one of 60 ms
            // as 0; the minimum keeps the result from going negative.
            return away - std::min(away, settle);
        };
        // The first amount comes from the configured delay, the second from the time that really
        // passed since the headset left.
        self->AddWait(beyondSettle(delay), beyondSettle(platform::Now() - self->leftBusAt_));
    };
    // Without a delay the return runs on this thread, so the new enumeration has been announced by
    // the time the caller goes on. Otherwise it runs later on the global queue.
    if (delay <= platform::Duration::zero())
        rejoin();
    else
        platform::GlobalQueue().AsyncAfter(delay, rejoin);
}

// ---- requests --------------------------------------------------------------------------------

bool SimulatedHeadset::WaitLatency(platform::Duration latency, platform::Duration timeout) {
    // A zero time-out takes what is ready now (a drain of the event pipe), without a wait.
    if (latency <= platform::Duration::zero() || timeout <= platform::Duration::zero()) return true;
    // Sleeps the shorter of the two: a latency of 5 ms under a time-out of 2 ms sleeps 2 ms and
    // returns false. The caller holds no lock here, so others can use or unplug the headset
    // meanwhile and the caller has to compare the generation again.
    const platform::Duration asked = std::min(latency, timeout);
    const platform::TimePoint started = platform::Now();
    platform::SleepFor(asked);
    const platform::Duration slept = platform::Now() - started;
    {
        std::lock_guard guard(mutex_);
        AddWait(asked, slept);
    }
    // A latency equal to the time-out already counts as timed out.
    return latency < timeout;
}

// Tells whether a host or the system's driver may use the interface, and may claim it as a side
// effect; needs mutex_ held. No interface means that the request goes to the device or to
// something the layout lacks, which is left for later steps to answer.
bool SimulatedHeadset::MayUse(const InterfaceLayout* interface, bool bySystemDriver) {
    if (!interface) return true;
    const bool claimed = claimed_.count(interface->number) != 0;
    // The system's driver loses the interface while a host has it claimed and may use it again
    // after the release.
    if (bySystemDriver) return !claimed && interface->systemDriver;
    if (claimed) return true;
    // A host must call ClaimInterface before it can use an interface the system's driver holds;
    // there is no implicit claim of those.
    if (interface->systemDriver) return false;
    claimed_.insert(interface->number);  // usbfs claims a free interface on its first use
    return true;
}

std::uint16_t SimulatedHeadset::EventPacketSize() const {
    const InterfaceLayout* hci = layout_.InterfaceOfEndpoint(kHciEventEndpoint);
    if (hci)
        for (const auto& endpoint : hci->endpoints)
            if (endpoint.address == kHciEventEndpoint && endpoint.maxPacketSize > 0)
                return endpoint.maxPacketSize;
    // Used when the layout has no such endpoint or gives it a size of 0. ReadEvent needs a size
    // above zero, or its loop would take empty packets without getting on.
    return 16;
}

// Lets a request that gets no answer run to its end. It locks mutex_ itself, so callers unlock
// first. If the enumeration ends during the wait, the result is Disconnected at once.
UsbTransferResult SimulatedHeadset::WaitOut(std::uint64_t generation, platform::Duration timeout) {
    std::unique_lock lock(mutex_);
    const bool left = platform::WaitFor(lock, changed_, timeout, [&] { return generation_ != generation; });
    return {left ? UsbTransferStatus::Disconnected : UsbTransferStatus::Timeout, 0};
}

// Names a control request for the faults, the record and the dispatch in Control; needs mutex_
// held, as it reads the layout. Standard requests are told apart by bRequest alone. Class requests
// depend on the recipient, and for an interface on its function. What ends up Unknown is stalled
// by Control.
Operation SimulatedHeadset::Classify(const usb::DeviceRequest& setup) const {
    if (RequestType(setup) == usb::kRequestTypeStandard) {
        if (setup.bRequest == usb::kRequestGetDescriptor) return Operation::GetDescriptor;
        if (setup.bRequest == usb::kRequestSetConfiguration) return Operation::SetConfiguration;
        return Operation::OtherStandardRequest;
    }
    if (RequestType(setup) != usb::kRequestTypeClass) return Operation::Unknown;
    // An HCI command is accepted with the device as recipient and, further down, with the HCI
    // interface; both need bRequest 0 and the OUT direction.
    if (Recipient(setup) == usb::kRequestRecipientDevice)
        return setup.bRequest == 0 && !IsIn(setup) ? Operation::HciCommand : Operation::Unknown;
    if (Recipient(setup) != usb::kRequestRecipientInterface) return Operation::Unknown;
    // The interface number is the low byte of wIndex. As the layout changes with the mode, the
    // same setup packet may be classified differently before and after a switch.
    const InterfaceLayout* interface = layout_.Interface(static_cast<std::uint8_t>(setup.wIndex & 0xFF));
    if (!interface) return Operation::Unknown;
    switch (interface->function) {
        case InterfaceFunction::Dfu:
            switch (setup.bRequest) {
                case DFU_DETACH:
                    return Operation::DfuDetach;
                case DFU_DNLOAD:
                    return Operation::DfuDnload;
                case DFU_UPLOAD:
                    return Operation::DfuUpload;
                case DFU_GETSTATUS:
                    return Operation::DfuGetStatus;
                case DFU_CLRSTATUS:
                    return Operation::DfuClrStatus;
                case DFU_GETSTATE:
                    return Operation::DfuGetState;
                case DFU_ABORT:
                    return Operation::DfuAbort;
                default:
                    return Operation::Unknown;
            }
        case InterfaceFunction::Hci:
            return setup.bRequest == 0 && !IsIn(setup) ? Operation::HciCommand : Operation::Unknown;
        case InterfaceFunction::Hid:
            if (setup.bRequest == kHidSetReport) return Operation::HidSetReport;
            if (setup.bRequest == kHidGetReport) return Operation::HidGetReport;
            return Operation::HidOtherRequest;
        case InterfaceFunction::None:
            return Operation::Unknown;
    }
    return Operation::Unknown;
}

Operation SimulatedHeadset::ClassifyEndpoint(std::uint8_t endpoint) const {
    const InterfaceLayout* interface = layout_.InterfaceOfEndpoint(endpoint);
    if (!interface) return Operation::Unknown;
    // Bit 7 of an endpoint address is the direction: 0x81 is endpoint 1 IN, 0x01 endpoint 1 OUT.
    const bool in = (endpoint & 0x80) != 0;
    switch (interface->function) {
        // On the HCI interface the interrupt endpoint carries events and the others ACL data. An
        // interrupt OUT endpoint has no use in this model and is stalled as Unknown.
        case InterfaceFunction::Hci:
            for (const auto& each : interface->endpoints)
                if (each.address == endpoint && each.type == usb::kEndpointTypeInterrupt)
                    return in ? Operation::HciEvent : Operation::Unknown;
            return in ? Operation::AclIn : Operation::AclOut;
        case InterfaceFunction::Hid:
            return in ? Operation::HidInputReport : Operation::HidOutputReport;
        default:
            return Operation::Unknown;
    }
}

// Runs in three steps: checks under the lock, the latency without it, then the request itself
// under the lock again. The first step settles what the host side refuses; from the third on, each
// finished request leaves a record.
UsbTransferResult SimulatedHeadset::Control(std::uint64_t generation, const usb::DeviceRequest& setup,
                                            std::span<std::uint8_t> data, platform::Duration timeout,
                                            bool bySystemDriver) {
    platform::Duration latency;
    {
        std::lock_guard guard(mutex_);
        if (generation == 0 || generation != generation_) return {UsbTransferStatus::Disconnected, 0};
        // A class or vendor request to an interface: usbfs refuses it at once, before anything goes
        // on the bus, while another driver holds that interface.
        if (RequestType(setup) != usb::kRequestTypeStandard) {
            const auto index = static_cast<std::uint8_t>(setup.wIndex & 0xFF);
            const InterfaceLayout* interface = nullptr;
            if (Recipient(setup) == usb::kRequestRecipientInterface)
                interface = layout_.Interface(index);
            else if (Recipient(setup) == usb::kRequestRecipientEndpoint)
                interface = layout_.InterfaceOfEndpoint(index);
            // A refused request did not reach the headset, so it leaves no record and uses up no
            // fault.
            if (!MayUse(interface, bySystemDriver)) return {UsbTransferStatus::Error, 0};
        }
        latency = config_.latencies.control;
    }
    // Ends before the record too: a request whose latency fills the time-out does not count as
    // received.
    if (!WaitLatency(latency, timeout)) return {UsbTransferStatus::Timeout, 0};

    std::unique_lock lock(mutex_);
    // The headset may have left or come back as a new enumeration while the lock was open.
    if (generation != generation_) return {UsbTransferStatus::Disconnected, 0};
    // One time for the whole request, so that the state machine, the record and the due times of
    // events agree.
    const platform::TimePoint now = platform::Now();
    // Bounded by both the setup packet and the buffer: wLength 64 with a buffer of 10 bytes moves
    // 10.
    const std::size_t length = std::min<std::size_t>(setup.wLength, data.size());
    const bool in = IsIn(setup);

    RequestRecord record;
    record.operation = Classify(setup);
    record.mode = mode_;
    record.setup = setup;
    record.at = now;
    const bool recorded = config_.recordLimit > 0;  // a record that keeps nothing copies no data
    if (!in && recorded)
        record.dataOut.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
    // Common end of a request, called once with the lock held: it copies the answer out, completes
    // the record and builds the result. An answer longer than the request is cut to fit. The
    // length returned is the bytes copied for IN, the bytes sent for OUT, and 0 unless the status
    // is Completed.
    auto finish = [&](UsbTransferStatus status, std::vector<std::uint8_t> answer = {}) {
        const std::size_t copied = std::min(answer.size(), length);
        if (in) std::copy_n(answer.begin(), copied, data.begin());
        if (recorded)
            record.dataIn.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(copied));
        record.status = status;
        record.dfuStateAfter = dfu_.State(now);
        Record(record);
        return UsbTransferResult{status, status == UsbTransferStatus::Completed ? (in ? copied : length) : 0};
    };

    std::optional<Operation> detail;
    if (record.operation == Operation::GetDescriptor) {
        // wValue holds the descriptor type in its high byte and the index in its low one: 0x0302
        // asks for string 2.
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        if (type == usb::kDescriptorTypeString) detail = Operation::GetStringDescriptor;
        if (type == usb::kDescriptorTypeConfiguration) detail = Operation::GetConfigurationDescriptor;
    }
    const std::optional<Fault> fault = TakeFault(record.operation, detail);
    // Comes after TakeFault, so a fault waiting for this block leaves the download itself alone. A
    // download of length zero ends the transfer and is no block. wValue is the block number.
    if (record.operation == Operation::DfuDnload && setup.wLength > 0) NoteBlockSent(setup.wValue);
    if (fault) {
        record.faulted = true;
        // The first four kinds end the request here, without the device acting on it. The others
        // prepare the state machine, or mark the answer for damage, and let the request go on
        // below.
        switch (fault->kind) {
            case FaultKind::Stall:
                return finish(UsbTransferStatus::Stall);
            case FaultKind::Error:
                return finish(UsbTransferStatus::Error);
            case FaultKind::Timeout:
                // Recorded as timed out right away; the caller then waits out its time, or gets
                // Disconnected if the headset leaves first.
                finish(UsbTransferStatus::Timeout);
                lock.unlock();
                return WaitOut(generation, timeout);
            case FaultKind::Unplug:
                finish(UsbTransferStatus::Disconnected);
                // Unplug comes back through the bus to LeftBus, which takes this mutex.
                lock.unlock();
                Unplug();
                return {UsbTransferStatus::Disconnected, 0};
            case FaultKind::WrongStatus:
                // Set before dfu_.Handle runs below, so that this very GETSTATUS is answered from
                // the forced state.
                if (record.operation == Operation::DfuGetStatus)
                    dfu_.ForceStatus(fault->dfuStatus, fault->dfuState);
                break;
            case FaultKind::Busy:
                // Armed before dfu_.Handle sees the block, so the download that was struck is the
                // next block meant.
                if (record.operation == Operation::DfuDnload)
                    dfu_.ForceBusyAfterNextBlock(fault->pollTimeout);
                break;
            case FaultKind::ManifestationError:
                dfu_.FailNextManifestation(fault->dfuStatus);
                break;
            case FaultKind::ManifestationStuck:
                dfu_.StickInNextManifestation(fault->pollTimeout);
                break;
            case FaultKind::CorruptAnswer:
                break;
        }
    }
    const bool corrupt = fault && fault->kind == FaultKind::CorruptAnswer;
    std::span<const std::uint8_t> out(data.data(), in ? 0 : length);

    // Standard requests of the default pipe.
    if (RequestType(setup) == usb::kRequestTypeStandard) {
        // Empty optional and empty vector differ here: the first stalls the request, the second
        // completes it without data.
        std::optional<std::vector<std::uint8_t>> answer;
        if (setup.bRequest == usb::kRequestGetDescriptor && in) {
            const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
            const auto index = static_cast<std::uint8_t>(setup.wValue & 0xFF);
            if (type == usb::kDescriptorTypeDevice)
                answer = layout_.DeviceDescriptor();
            else if (type == usb::kDescriptorTypeConfiguration && index == 0)
                answer = layout_.ConfigurationDescriptor();
            else if (type == usb::kDescriptorTypeString)
                answer = layout_.StringDescriptor(index);
            else if (type == usb::kDescriptorTypeHidReport)
                answer = HidReportDescriptor();
        } else if (setup.bRequest == usb::kRequestSetConfiguration && !in) {
            const auto value = static_cast<std::uint8_t>(setup.wValue & 0xFF);
            // Value 0 is accepted and takes the device back to unconfigured, after which Transfer
            // stalls.
            if (value != 0 && value != layout_.configurationValue) return finish(UsbTransferStatus::Stall);
            configuration_ = value;
            answer = std::vector<std::uint8_t>{};
        } else if (setup.bRequest == usb::kRequestGetConfiguration && in) {
            answer = std::vector<std::uint8_t>{configuration_};
        } else if (setup.bRequest == usb::kRequestGetStatus && in) {
            answer = std::vector<std::uint8_t>{0, 0};
        } else if (!in) {
            answer = std::vector<std::uint8_t>{};  // features and interface settings are taken as they come
        }
        // Reached by descriptors the layout lacks and by IN requests not listed above.
        if (!answer) return finish(UsbTransferStatus::Stall);
        if (corrupt) Corrupt(*fault, *answer, 0);
        return finish(UsbTransferStatus::Completed, std::move(*answer));
    }

    switch (record.operation) {
        case Operation::DfuDetach:
        case Operation::DfuDnload:
        case Operation::DfuUpload:
        case Operation::DfuGetStatus:
        case Operation::DfuClrStatus:
        case Operation::DfuGetState:
        case Operation::DfuAbort: {
            auto reply = dfu_.Handle(setup.bRequest, setup.wValue, setup.wLength, out, now);
            // Set before finish, which copies the record away.
            record.early = reply.early;
            AddWait(reply.pollAsked);
            // A silent state machine is handled like the Timeout fault: recorded, then waited out
            // without the lock.
            if (reply.silent) {
                finish(UsbTransferStatus::Timeout);
                lock.unlock();
                return WaitOut(generation, timeout);
            }
            // A stall returns ahead of the damage step, so a CorruptAnswer fault leaves it a plain
            // stall.
            if (reply.stall) return finish(UsbTransferStatus::Stall);
            if (corrupt) Corrupt(*fault, reply.data, 0);
            return finish(UsbTransferStatus::Completed, std::move(reply.data));
        }

        case Operation::HciCommand: {
            auto outcome = bccmd_.HandleCommand(out, stores_);
            for (auto& event : outcome.events) {
                // The default damage spares the first three bytes, so the event code and the
                // length byte stay readable and the error lies in the contents.
                if (corrupt) Corrupt(*fault, event, 3);
                // All events of one command fall due at the same time and are read in the order
                // they were made.
                events_.push_back(PendingEvent{std::move(event), 0, now + config_.latencies.hciAnswer});
            }
            // The command completes by itself; its answer is read later from the event endpoint,
            // where ReadEvent takes it.
            auto result = finish(UsbTransferStatus::Completed);
            lock.unlock();
            changed_.notify_all();
            // The result is already fixed, so the command that causes the reset still completes.
            // ReEnumerate empties the event queue, so events just queued for it are lost.
            if (outcome.warmReset) ReEnumerate(false);
            return result;
        }

        case Operation::HidSetReport: {
            std::vector<std::uint8_t> report(out.begin(), out.end());
            // Recorded before delivery, so requests that follow from the function's reply come
            // later in the record.
            auto result = finish(UsbTransferStatus::Completed);
            lock.unlock();
            DeliverOutputReport(report);
            return result;
        }

        case Operation::HidGetReport: {
            // As in DeliverOutputReport, the copy keeps the function alive while the lock is open,
            // and the open lock lets it call the headset.
            auto function = hid_;
            lock.unlock();
            std::optional<std::vector<std::uint8_t>> report;
            // The report type is the high byte of wValue and the id the low one: 0x0305 asks for
            // feature report 5.
            if (function)
                report = function->OnGetReport(*this, static_cast<std::uint8_t>(setup.wValue >> 8),
                                               static_cast<std::uint8_t>(setup.wValue & 0xFF));
            // finish touches shared state, so the lock is needed again. If the headset left
            // meanwhile, the request ends without a record.
            lock.lock();
            if (generation != generation_) return {UsbTransferStatus::Disconnected, 0};
            if (!report) return finish(UsbTransferStatus::Stall);
            if (corrupt) Corrupt(*fault, *report, 0);
            return finish(UsbTransferStatus::Completed, std::move(*report));
        }

        case Operation::HidOtherRequest:
            // Requests that set something, such as SET_IDLE, are accepted without effect; those
            // that ask for data are stalled, as there is nothing to answer.
            return finish(in ? UsbTransferStatus::Stall : UsbTransferStatus::Completed);

        default:
            return finish(UsbTransferStatus::Stall);
    }
}

// Reads from the event endpoint as a stream of packets. The caller passes its held lock, which is
// open during waits and held again on return. The clock is fetched once, so that the deadline and
// the due times are compared on the same one.
UsbTransferResult SimulatedHeadset::ReadEvent(std::unique_lock<std::mutex>& lock, std::uint64_t generation,
                                              std::span<std::uint8_t> data, platform::Duration timeout) {
    auto clock = platform::GetClock();
    const platform::TimePoint started = clock->Now();
    const platform::TimePoint deadline = started + timeout;
    // Looks at the front event alone, which keeps the order even if a later event falls due
    // earlier.
    auto ready = [&] { return !events_.empty() && events_.front().availableAt <= clock->Now(); };
    // Waits for the next packet of the event stream; false when the time-out came first.
    auto await = [&]() -> std::optional<UsbTransferStatus> {
        while (!ready()) {
            // Tested before the time-out, so a headset that left is reported as gone even when the
            // deadline has passed as well.
            if (generation != generation_) return UsbTransferStatus::Disconnected;
            if (clock->Now() >= deadline) return UsbTransferStatus::Timeout;
            // An event falling due does not signal changed_, so the wait must end by itself at
            // that moment: with 1000 ms left and the front event due in 20 ms it wakes after 20.
            platform::TimePoint wake = deadline;
            if (!events_.empty()) wake = std::min(wake, events_.front().availableAt);
            clock->WaitUntil(lock, changed_, wake, [&] { return ready() || generation != generation_; });
        }
        return std::nullopt;
    };
    if (auto failed = await()) return {*failed, 0};
    // Asked: what was left of the answer's latency when the read began; slept: until the read woke.
    const platform::Duration asked = std::min(events_.front().availableAt, clock->Now()) - started;
    // If the answer was due 10 ms after the command and the read began 4 ms after it, 6 ms are
    // asked. An event that was ready beforehand adds nothing.
    if (asked > platform::Duration::zero()) AddWait(asked, clock->Now() - started);

    // The events go out in packets of the endpoint's size; an event ends with a short packet, or
    // with a full one when its length is a multiple of the packet size. One read takes packets
    // until a short one, until its buffer is full or until the next would not fit, so that it may
    // hold the end of one event and the start of the next.
    const std::size_t packet = EventPacketSize();
    std::size_t filled = 0;
    while (true) {
        // Fetched anew in each round, since the wait at the end may open the lock and the front
        // may have been popped.
        auto& event = events_.front();
        const std::size_t chunk = std::min(packet, event.bytes.size() - event.taken);
        // An event of 40 bytes read with a buffer of 24 gives 16, as 32 would not fit, and its
        // other 24 bytes stay for the next read. If not even the first packet fits, the event
        // stays whole in the queue.
        if (filled + chunk > data.size()) {
            if (filled == 0) return {UsbTransferStatus::Overflow, 0};  // the packet babbles past the buffer
            break;
        }
        std::copy_n(event.bytes.begin() + static_cast<std::ptrdiff_t>(event.taken), chunk,
                    data.begin() + static_cast<std::ptrdiff_t>(filled));
        event.taken += chunk;
        filled += chunk;
        // `event` must not be used after this; the tests below rely on chunk and filled.
        if (event.taken == event.bytes.size()) events_.pop_front();
        if (chunk < packet || filled == data.size()) break;
        // A full packet: the transfer goes on with the next one, whenever it comes.
        if (auto failed = await()) return {*failed, 0};  // what arrived so far is lost with the transfer
    }
    return {UsbTransferStatus::Completed, filled};
}

// Follows the same steps as Control for the other endpoints: check, latency without the lock,
// check again, then the work with a record at the end. A refused or timed-out start leaves no
// record here either.
UsbTransferResult SimulatedHeadset::Transfer(std::uint64_t generation, std::uint8_t endpoint,
                                             std::span<std::uint8_t> data, platform::Duration timeout,
                                             bool bySystemDriver) {
    platform::Duration latency;
    {
        std::lock_guard guard(mutex_);
        if (generation == 0 || generation != generation_) return {UsbTransferStatus::Disconnected, 0};
        if (!MayUse(layout_.InterfaceOfEndpoint(endpoint), bySystemDriver))
            return {UsbTransferStatus::Error, 0};
        latency = config_.latencies.transfer;
    }
    if (!WaitLatency(latency, timeout)) return {UsbTransferStatus::Timeout, 0};

    std::unique_lock lock(mutex_);
    if (generation != generation_) return {UsbTransferStatus::Disconnected, 0};
    RequestRecord record;
    record.operation = ClassifyEndpoint(endpoint);
    record.mode = mode_;
    record.endpoint = endpoint;
    record.at = platform::Now();
    const bool in = (endpoint & 0x80) != 0;
    if (!in) record.dataOut.assign(data.begin(), data.end());
    // Needs the lock held. It stores the data as the host sees it, so damage must be done to the
    // buffer before this runs.
    auto finish = [&](UsbTransferResult result) {
        if (in && result.status == UsbTransferStatus::Completed)
            record.dataIn.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(result.length));
        record.status = result.status;
        record.dfuStateAfter = dfu_.State(platform::Now());
        Record(record);
        return result;
    };

    // Comes before TakeFault, so a transfer to an unknown endpoint, or before SET_CONFIGURATION,
    // does not use up a fault.
    if (record.operation == Operation::Unknown || configuration_ == 0)
        return finish({UsbTransferStatus::Stall, 0});

    const std::optional<Fault> fault = TakeFault(record.operation);
    if (fault) {
        record.faulted = true;
        switch (fault->kind) {
            case FaultKind::Stall:
                return finish({UsbTransferStatus::Stall, 0});
            case FaultKind::Error:
                return finish({UsbTransferStatus::Error, 0});
            case FaultKind::Timeout:
                finish({UsbTransferStatus::Timeout, 0});
                lock.unlock();
                return WaitOut(generation, timeout);
            case FaultKind::Unplug:
                finish({UsbTransferStatus::Disconnected, 0});
                lock.unlock();
                Unplug();
                return {UsbTransferStatus::Disconnected, 0};
            // CorruptAnswer is applied after the read by `corrupted`; the kinds that act on the
            // DFU state machine change nothing in a transfer.
            default:
                break;
        }
    }
    // Damages a copy and writes it back, because the fault's function may resize it. An answer
    // that has grown is cut to the buffer, one that has shrunk lowers the reported length. Failed
    // reads pass unchanged.
    auto corrupted = [&](UsbTransferResult result) {
        if (fault && fault->kind == FaultKind::CorruptAnswer &&
            result.status == UsbTransferStatus::Completed) {
            std::vector<std::uint8_t> bytes(data.begin(),
                                            data.begin() + static_cast<std::ptrdiff_t>(result.length));
            Corrupt(*fault, bytes, 0);
            result.length = std::min(bytes.size(), data.size());
            std::copy_n(bytes.begin(), result.length, data.begin());
        }
        return result;
    };

    switch (record.operation) {
        case Operation::HciEvent:
            return finish(corrupted(ReadEvent(lock, generation, data, timeout)));

        case Operation::HidInputReport: {
            // The lock is open while it waits, so a report from another thread or a departure can
            // end it.
            const bool ready = platform::WaitFor(
                lock, changed_, timeout, [&] { return !hidInput_.empty() || generation != generation_; });
            // Must come before the queue is touched: a departure also satisfies the wait, and by
            // then the queue has been emptied.
            if (generation != generation_) return {UsbTransferStatus::Disconnected, 0};
            if (!ready) return finish({UsbTransferStatus::Timeout, 0});
            auto report = std::move(hidInput_.front());
            hidInput_.pop_front();
            // A report takes one read: what does not fit in the buffer is dropped, unlike the rest
            // of an HCI event.
            const std::size_t count = std::min(report.size(), data.size());
            std::copy_n(report.begin(), count, data.begin());
            return finish(corrupted({UsbTransferStatus::Completed, count}));
        }

        case Operation::HidOutputReport: {
            std::vector<std::uint8_t> report(data.begin(), data.end());
            // Recorded and unlocked before delivery, for the same reasons as SET_REPORT in
            // Control.
            auto result = finish({UsbTransferStatus::Completed, data.size()});
            lock.unlock();
            DeliverOutputReport(report);
            return result;
        }

        case Operation::AclOut:
            // Outgoing ACL data is counted as sent in full and goes no further than the record.
            return finish({UsbTransferStatus::Completed, data.size()});

        case Operation::AclIn:
            finish({UsbTransferStatus::Timeout, 0});
            lock.unlock();
            return WaitOut(generation, timeout);  // no Bluetooth traffic in this model

        default:
            return finish({UsbTransferStatus::Stall, 0});
    }
}

// Serves the host's read of a configuration from the session's own copy. The normal case costs no
// latency and leaves no record; a struck fault is recorded and gives no descriptor, whatever its
// kind.
std::optional<std::vector<std::uint8_t>> SimulatedHeadset::ReadConfiguration(
    std::uint64_t generation, const std::vector<std::uint8_t>& configuration) {
    std::unique_lock lock(mutex_);
    if (generation == 0 || generation != generation_) return std::nullopt;
    // Faults meant for requests in general leave it alone: tests that count on them predate it.
    const std::optional<Fault> fault = TakeFault(Operation::GetConfigurationDescriptor, std::nullopt, true);
    if (!fault) return configuration;
    RequestRecord record;
    record.operation = Operation::GetDescriptor;
    record.mode = mode_;
    // Written as the GET_DESCRIPTOR request that would have been sent, so the record reads like
    // one made by Control.
    record.setup = usb::DeviceRequest{0x80, usb::kRequestGetDescriptor,
                                      static_cast<std::uint16_t>(usb::kDescriptorTypeConfiguration << 8), 0,
                                      static_cast<std::uint16_t>(configuration.size())};
    record.at = platform::Now();
    record.faulted = true;
    switch (fault->kind) {
        case FaultKind::Timeout:
            record.status = UsbTransferStatus::Timeout;
            Record(record);
            lock.unlock();
            // This call has no time-out of its own, so the kit's default for control requests sets
            // how long the silence lasts.
            WaitOut(generation, kit::kDefaultControlTimeout);
            break;
        case FaultKind::Unplug:
            record.status = UsbTransferStatus::Disconnected;
            Record(record);
            lock.unlock();
            Unplug();
            break;
        default:
            // Kinds without a case of their own, CorruptAnswer among them, come out as a stall.
            record.status =
                fault->kind == FaultKind::Error ? UsbTransferStatus::Error : UsbTransferStatus::Stall;
            Record(record);
            break;
    }
    return std::nullopt;
}

// The host's call for choosing a configuration. It follows the same value rule as the request in
// Control and sets the same configuration_, but completes without a latency.
UsbTransferStatus SimulatedHeadset::SetConfiguration(std::uint64_t generation, std::uint8_t value) {
    std::lock_guard guard(mutex_);
    if (generation == 0 || generation != generation_) return UsbTransferStatus::Disconnected;
    RequestRecord record;
    record.operation = Operation::SetConfiguration;
    record.mode = mode_;
    record.setup = usb::DeviceRequest{0x00, usb::kRequestSetConfiguration, value, 0, 0};
    record.at = platform::Now();
    // A struck fault leaves configuration_ as it was. Error gives an error and any other kind a
    // stall, so Timeout does not wait here and Unplug does not unplug.
    auto fault = TakeFault(Operation::SetConfiguration);
    record.faulted = fault.has_value();
    UsbTransferStatus status = UsbTransferStatus::Completed;
    if (fault)
        status = fault->kind == FaultKind::Error ? UsbTransferStatus::Error : UsbTransferStatus::Stall;
    else if (value != 0 && value != layout_.configurationValue)
        status = UsbTransferStatus::Stall;
    else
        configuration_ = value;
    record.status = status;
    Record(record);
    return status;
}

UsbTransferStatus SimulatedHeadset::Claim(std::uint64_t generation, std::uint8_t number, bool claim) {
    std::lock_guard guard(mutex_);
    if (generation == 0 || generation != generation_) return UsbTransferStatus::Disconnected;
    RequestRecord record;
    record.operation = claim ? Operation::ClaimInterface : Operation::ReleaseInterface;
    record.mode = mode_;
    // No setup packet is sent for a claim; the field carries the interface number into the record.
    record.setup.wIndex = number;
    record.at = platform::Now();
    auto fault = TakeFault(record.operation);
    record.faulted = fault.has_value();
    UsbTransferStatus status = UsbTransferStatus::Completed;
    // Any kind of fault gives Error, as does a number the layout lacks. Claiming twice or
    // releasing an unclaimed interface completes, since claimed_ is a set. A claim also shuts out
    // the system's driver, through MayUse.
    if (fault || !layout_.Interface(number))
        status = UsbTransferStatus::Error;
    else if (claim)
        claimed_.insert(number);
    else
        claimed_.erase(number);
    record.status = status;
    Record(record);
    return status;
}

// The model keeps no halted endpoints, as a stall ends with its own request. The call is therefore
// recorded and completes, and faults do not apply to it.
UsbTransferStatus SimulatedHeadset::ClearHalt(std::uint64_t generation, std::uint8_t endpoint) {
    std::lock_guard guard(mutex_);
    if (generation == 0 || generation != generation_) return UsbTransferStatus::Disconnected;
    RequestRecord record;
    record.operation = Operation::ClearHalt;
    record.mode = mode_;
    record.endpoint = endpoint;
    record.at = platform::Now();
    Record(record);
    return UsbTransferStatus::Completed;
}

// Resets the port: the state machine picks the mode to return in, then the headset re-enumerates.
// The session used for the call is stale afterwards, even when the result is Completed, so its
// caller needs the new enumeration.
UsbTransferStatus SimulatedHeadset::Reset(std::uint64_t generation) {
    bool intoDfuMode;
    bool sameDevice;
    {
        std::unique_lock lock(mutex_);
        if (generation == 0 || generation != generation_) return UsbTransferStatus::Disconnected;
        RequestRecord record;
        record.operation = Operation::Reset;
        record.mode = mode_;
        record.at = platform::Now();
        auto fault = TakeFault(Operation::Reset);
        // A struck reset does not happen: the headset keeps its mode, its claims and its
        // generation, and the session stays usable.
        if (fault) {
            record.faulted = true;
            record.status =
                fault->kind == FaultKind::Error ? UsbTransferStatus::Error : UsbTransferStatus::Stall;
            Record(record);
            return record.status;
        }
        // Depends on the time as well as the mode, so the moment already recorded is passed on.
        intoDfuMode = dfu_.ResetLeadsToDfuMode(mode_ == HeadsetMode::Dfu, record.at);
        // A run-time headset told to return in DFU mode gives false, and so Disconnected; one that
        // stays in its mode gives true.
        sameDevice = intoDfuMode == (mode_ == HeadsetMode::Dfu);
        record.status = sameDevice ? UsbTransferStatus::Completed : UsbTransferStatus::Disconnected;
        Record(record);
    }
    // Outside the block above, because ReEnumerate locks mutex_ itself and calls the bus.
    ReEnumerate(intoDfuMode);
    // Coming back as another device (a mode switch) is what a host sees as the device gone.
    return sameDevice ? UsbTransferStatus::Completed : UsbTransferStatus::Disconnected;
}

// ---- the session -----------------------------------------------------------------------------

HeadsetSession::HeadsetSession(std::weak_ptr<SimulatedHeadset> headset, std::uint64_t generation,
                               std::uint8_t busNumber, std::vector<std::uint8_t> ports,
                               std::string systemName, bool hostKnowsSystemName,
                               std::vector<std::uint8_t> deviceDescriptor,
                               std::vector<std::uint8_t> configurationDescriptor)
    : headset_(std::move(headset)),
      generation_(generation),
      busNumber_(busNumber),
      ports_(std::move(ports)),
      systemName_(std::move(systemName)),
      hostKnowsSystemName_(hostKnowsSystemName),
      deviceDescriptor_(std::move(deviceDescriptor)),
      configurationDescriptor_(std::move(configurationDescriptor)) {}

std::optional<std::vector<std::uint8_t>> HeadsetSession::ConfigurationDescriptor(std::uint8_t index) const {
    // The headset has a single configuration, at index 0; asking for others does not touch its
    // faults.
    if (index != 0) return std::nullopt;
    auto headset = headset_.lock();
    return headset ? headset->ReadConfiguration(generation_, configurationDescriptor_) : std::nullopt;
}

// The session's calls share this pattern: the locked reference keeps the headset alive for the
// call, a destroyed headset counts as disconnected, and the generation lets the headset reject a
// stale session.
UsbTransferResult HeadsetSession::ControlTransfer(const usb::DeviceRequest& setup,
                                                  std::span<std::uint8_t> data, platform::Duration timeout) {
    auto headset = headset_.lock();
    return headset ? headset->Control(generation_, setup, data, timeout)
                   : UsbTransferResult{UsbTransferStatus::Disconnected, 0};
}

UsbTransferResult HeadsetSession::SystemDriverControlTransfer(const usb::DeviceRequest& setup,
                                                              std::span<std::uint8_t> data,
                                                              platform::Duration timeout) {
    auto headset = headset_.lock();
    // The last argument marks the system driver's side, which MayUse judges by the opposite rule:
    // allowed while no host has claimed the interface.
    return headset ? headset->Control(generation_, setup, data, timeout, true)
                   : UsbTransferResult{UsbTransferStatus::Disconnected, 0};
}

UsbTransferResult HeadsetSession::SystemDriverTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                                       platform::Duration timeout) {
    auto headset = headset_.lock();
    // Same mark as above. Reports read this way come from the queue that host reads use too.
    return headset ? headset->Transfer(generation_, endpoint, data, timeout, true)
                   : UsbTransferResult{UsbTransferStatus::Disconnected, 0};
}

UsbTransferResult HeadsetSession::Transfer(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                           platform::Duration timeout) {
    auto headset = headset_.lock();
    return headset ? headset->Transfer(generation_, endpoint, data, timeout)
                   : UsbTransferResult{UsbTransferStatus::Disconnected, 0};
}

// The time-out is unused, since the headset answers this call without waiting.
UsbTransferStatus HeadsetSession::SetConfiguration(std::uint8_t value, platform::Duration) {
    auto headset = headset_.lock();
    return headset ? headset->SetConfiguration(generation_, value) : UsbTransferStatus::Disconnected;
}

UsbTransferStatus HeadsetSession::ClaimInterface(std::uint8_t number) {
    auto headset = headset_.lock();
    return headset ? headset->Claim(generation_, number, true) : UsbTransferStatus::Disconnected;
}

UsbTransferStatus HeadsetSession::ReleaseInterface(std::uint8_t number) {
    auto headset = headset_.lock();
    return headset ? headset->Claim(generation_, number, false) : UsbTransferStatus::Disconnected;
}

UsbTransferStatus HeadsetSession::ClearHalt(std::uint8_t endpoint) {
    auto headset = headset_.lock();
    return headset ? headset->ClearHalt(generation_, endpoint) : UsbTransferStatus::Disconnected;
}

UsbTransferStatus HeadsetSession::Reset() {
    auto headset = headset_.lock();
    return headset ? headset->Reset(generation_) : UsbTransferStatus::Disconnected;
}

bool HeadsetSession::IsAttached() const {
    auto headset = headset_.lock();
    // Compares the generation and not the announcement, so it is true already while observers are
    // being told of the arrival.
    return headset && headset->IsCurrent(generation_);
}

}  // namespace sim
