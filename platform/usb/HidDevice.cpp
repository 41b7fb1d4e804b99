/*
 * Connects client device objects to a HID interface, arbitrates exclusive use between them and
 * passes reports and removals to their run loops. Each HidDevice shares a Client record with its
 * interface, which keeps only weak references to it. Opening, closing, attaching and detaching all
 * end in UpdateInput, which turns the transport's input on or off to match. Incoming reports go
 * from the transport's sink to Deliver, which posts a copy to each entitled client's loop. Where
 * locks nest, the order is inputMutex_, then mutex_, then a client's mutex.
 */
#include "platform/usb/HidDevice.h"

#include <algorithm>

#include "platform/usb/UsbHost.h"

namespace platform::usb {

namespace kit = platform::kernel;

// Relies on the enumerators counting from 0 in the order of the class request's types: Feature is
// 2 and gives 3. Reordering them would change what goes on the wire.
std::uint8_t HidClassReportType(HidReportType type) { return static_cast<std::uint8_t>(type) + 1; }

// The state of one HidDevice, which holds the lasting strong reference. Interfaces and posted
// tasks hold weak ones, so work still queued for a destroyed device object does nothing.
struct HidInterface::Client {
    std::mutex mutex;
    bool open = false;
    std::weak_ptr<RunLoop> loop;
    // Held by shared pointer so that a task can take the callback under the mutex and run it after
    // unlocking, even if it is replaced meanwhile.
    std::shared_ptr<const HidDevice::InputReportCallback> input;
    std::size_t bufferSize = 0;
    std::shared_ptr<const HidDevice::RemovalCallback> removal;
};

// ---- the interface ---------------------------------------------------------------------------

HidInterface::HidInterface(std::uint64_t id, std::string path, kit::PropertyTable properties,
                           std::unique_ptr<HidTransport> transport)
    : id_(id), path_(std::move(path)), properties_(std::move(properties)), transport_(std::move(transport)) {}

HidInterface::~HidInterface() {
    std::lock_guard input(inputMutex_);
    // Input must stop before the transport is destroyed along with the other members.
    if (inputRunning_) transport_->StopInput();
}

bool HidInterface::IsAttached() const {
    std::lock_guard guard(mutex_);
    return attached_;
}

void HidInterface::Attach() {
    {
        std::lock_guard guard(mutex_);
        if (attached_) return;
        attached_ = true;
    }
    // Called after mutex_ is released, since UpdateInput locks it again and std::mutex is not
    // recursive.
    UpdateInput();
}

void HidInterface::UpdateInput() {
    // Reports are read only while some client has the interface open: nothing reads the input of a
    // device the program does not use (a keyboard on the same machine, say).
    std::lock_guard input(inputMutex_);
    // Worked out afresh from the current state rather than counted, so when opens and closes race,
    // the last call through inputMutex_ settles on the right answer. With two clients open,
    // closing one leaves this true; closing the second makes it false.
    bool wanted = false;
    {
        std::lock_guard guard(mutex_);
        if (attached_) {
            for (const auto& weak : clients_) {
                auto client = weak.lock();
                if (!client) continue;
                std::lock_guard clientGuard(client->mutex);
                wanted = wanted || client->open;
            }
        }
    }
    // The transport sees only real changes, never two starts or two stops in a row.
    if (wanted == inputRunning_) return;
    inputRunning_ = wanted;
    if (!wanted) {
        transport_->StopInput();
        return;
    }
    // The interface owns the transport, so a strong reference in the sink would form a cycle and
    // neither would be freed.
    std::weak_ptr<HidInterface> weak = weak_from_this();
    transport_->StartInput([weak](std::span<const std::uint8_t> report) {
        if (auto self = weak.lock()) self->Deliver(report);
    });
}

void HidInterface::Detach() {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard guard(mutex_);
        // A repeated detach ends here, so removal is announced once per attachment.
        if (!attached_) return;
        attached_ = false;
        for (const auto& weak : clients_)
            if (auto client = weak.lock()) clients.push_back(client);
    }
    // Outside the lock: a report on its way in must be able to finish.
    UpdateInput();
    for (const auto& client : clients) {
        std::lock_guard guard(client->mutex);
        auto loop = client->loop.lock();
        // Being open is not required: a client that is scheduled and has a removal callback learns
        // of the removal even when closed.
        if (!loop || !client->removal) continue;
        std::weak_ptr<Client> weak = client;
        loop->Post([weak] {
            auto alive = weak.lock();
            if (!alive) return;
            std::shared_ptr<const HidDevice::RemovalCallback> callback;
            {
                std::lock_guard guard(alive->mutex);
                // Read again when the task runs, so a callback unregistered after the detach but
                // before the loop got here is not called.
                callback = alive->removal;
            }
            if (callback && *callback) (*callback)();
        });
    }
}

void HidInterface::AddClient(const std::shared_ptr<Client>& client) {
    std::lock_guard guard(mutex_);
    // Clients leave the list only here, once their device object is gone; elsewhere expired
    // entries are skipped.
    std::erase_if(clients_, [](const std::weak_ptr<Client>& weak) { return weak.expired(); });
    clients_.push_back(client);
}

IOReturn HidInterface::OpenClient(const std::shared_ptr<Client>& client, bool seize) {
    // The locked part is a function of its own so that mutex_ is free again before UpdateInput
    // takes it.
    const IOReturn result = OpenClientLocked(client, seize);
    if (result == kit::kIOReturnSuccess) UpdateInput();
    return result;
}

IOReturn HidInterface::OpenClientLocked(const std::shared_ptr<Client>& client, bool seize) {
    std::lock_guard guard(mutex_);
    if (!attached_) return kit::kIOReturnNoDevice;
    auto holder = seizedBy_.lock();
    if (holder && holder != client) return kit::kIOReturnExclusiveAccess;
    // Seizing takes the interface from the clients that merely have it open (as a HID manager does
    // with every device it matches); they stay open but go without until the seizer lets go.
    if (seize) {
        seizedBy_ = client;
    } else if (holder == client) {
        seizedBy_.reset();
    }
    std::lock_guard clientGuard(client->mutex);
    client->open = true;
    return kit::kIOReturnSuccess;
}

// Doesn't look at whether the client is open; SetReport and GetReport check that first.
IOReturn HidInterface::Access(const Client& client) const {
    std::lock_guard guard(mutex_);
    if (!attached_) return kit::kIOReturnNoDevice;
    auto holder = seizedBy_.lock();
    if (holder && holder.get() != &client) return kit::kIOReturnExclusiveAccess;
    return kit::kIOReturnSuccess;
}

void HidInterface::CloseClient(const std::shared_ptr<Client>& client) {
    {
        std::lock_guard guard(mutex_);
        // Releasing the hold lets the other open clients receive and send again without reopening.
        if (seizedBy_.lock() == client) seizedBy_.reset();
        std::lock_guard clientGuard(client->mutex);
        client->open = false;
    }
    UpdateInput();
}

void HidInterface::Deliver(std::span<const std::uint8_t> report) {
    std::vector<std::shared_ptr<Client>> receivers;
    {
        std::lock_guard guard(mutex_);
        if (!attached_) return;
        // While the interface is seized only the holder gets reports, although others may still be
        // marked open.
        if (auto holder = seizedBy_.lock()) {
            receivers.push_back(holder);
        } else {
            for (const auto& weak : clients_)
                if (auto client = weak.lock()) receivers.push_back(client);
        }
    }
    for (const auto& client : receivers) {
        std::lock_guard guard(client->mutex);
        auto loop = client->loop.lock();
        if (!client->open || !client->input || !loop) continue;
        std::weak_ptr<Client> weak = client;
        // The span is valid only during this call, while the task runs later on the loop, so the
        // bytes are copied for each client.
        loop->Post([weak, bytes = std::vector<std::uint8_t>(report.begin(), report.end())] {
            auto alive = weak.lock();
            if (!alive) return;
            std::shared_ptr<const HidDevice::InputReportCallback> callback;
            std::size_t size = 0;
            {
                std::lock_guard guard(alive->mutex);
                // Checked a second time because the client may have closed between the post and
                // this point.
                if (!alive->open) return;
                callback = alive->input;
                size = alive->bufferSize;
            }
            if (callback && *callback)
                (*callback)(std::span<const std::uint8_t>(bytes.data(), std::min(size, bytes.size())));
        });
    }
}

// ---- a client's device object ----------------------------------------------------------------

HidDevice::HidDevice(std::shared_ptr<HidInterface> interface)
    : interface_(std::move(interface)), client_(std::make_shared<HidInterface::Client>()) {
    // The client is known to the interface from construction, but gets no reports until it opens,
    // registers a callback and is scheduled on a loop.
    interface_->AddClient(client_);
}

std::shared_ptr<HidDevice> HidDevice::Create(const std::string& path) {
    auto host = GetUsbHost();
    if (!host) return nullptr;
    std::shared_ptr<HidInterface> found;
    for (const auto& interface : host->HidInterfaces())
        if (interface->Path() == path && interface->IsAttached()) found = interface;
    return found ? std::make_shared<HidDevice>(found) : nullptr;
}

HidDevice::~HidDevice() {
    // Closing drops any seizure and lets UpdateInput stop the transport. An expired client alone
    // would not trigger that.
    if (IsOpen()) Close();
}

std::optional<kit::PropertyValue> HidDevice::Property(std::string_view key) const {
    // The properties are const after construction, so no lock is needed to read them.
    auto it = interface_->Properties().find(key);
    if (it == interface_->Properties().end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> HidDevice::NumberProperty(std::string_view key) const {
    return kit::NumberProperty(interface_->Properties(), key);
}

std::optional<std::string> HidDevice::TextProperty(std::string_view key) const {
    return kit::TextProperty(interface_->Properties(), key);
}

IOReturn HidDevice::Open(bool seize) { return interface_->OpenClient(client_, seize); }

IOReturn HidDevice::Close() {
    if (!IsOpen()) return kit::kIOReturnNotOpen;
    interface_->CloseClient(client_);
    return kit::kIOReturnSuccess;
}

bool HidDevice::IsOpen() const {
    std::lock_guard guard(client_->mutex);
    return client_->open;
}

void HidDevice::ScheduleWithRunLoop(RunLoop& loop) {
    std::lock_guard guard(client_->mutex);
    // The loop must be owned by a shared_ptr, or shared_from_this throws. Only a weak reference is
    // kept, so once the loop is destroyed, deliveries are skipped.
    client_->loop = loop.shared_from_this();
}

void HidDevice::UnscheduleFromRunLoop() {
    std::lock_guard guard(client_->mutex);
    client_->loop.reset();
}

void HidDevice::RegisterInputReportCallback(std::size_t bufferSize, InputReportCallback callback) {
    std::lock_guard guard(client_->mutex);
    client_->bufferSize = bufferSize;
    // An empty function is stored as null, which Deliver and its queued tasks both test.
    // Registering makes a new object instead of changing the old one, so a callback that is
    // running stays intact.
    client_->input = callback ? std::make_shared<const InputReportCallback>(std::move(callback)) : nullptr;
}

void HidDevice::RegisterRemovalCallback(RemovalCallback callback) {
    std::lock_guard guard(client_->mutex);
    client_->removal = callback ? std::make_shared<const RemovalCallback>(std::move(callback)) : nullptr;
}

IOReturn HidDevice::SetReport(HidReportType type, std::uint8_t reportId,
                              std::span<const std::uint8_t> payload, Duration timeout) {
    if (!IsOpen()) return kit::kIOReturnNotOpen;
    // A detached interface gives kIOReturnNoDevice, and one seized by another client
    // kIOReturnExclusiveAccess, before anything reaches the transport.
    if (const auto access = interface_->Access(*client_); access != kit::kIOReturnSuccess) return access;
    std::vector<std::uint8_t> report;
    report.reserve(payload.size() + 1);
    if (reportId != 0) report.push_back(reportId);
    report.insert(report.end(), payload.begin(), payload.end());
    // No lock is held here: the device may leave the bus while it takes the report.
    return interface_->transport_->SetReport(type, reportId, report, timeout);
}

IOReturn HidDevice::GetReport(HidReportType type, std::uint8_t reportId, std::vector<std::uint8_t>& report,
                              Duration timeout) {
    if (!IsOpen()) return kit::kIOReturnNotOpen;
    if (const auto access = interface_->Access(*client_); access != kit::kIOReturnSuccess) return access;
    // The transport's bytes are returned unchanged, so unlike the payload given to SetReport they
    // include the id of a numbered report.
    return interface_->transport_->GetReport(type, reportId, report, timeout);
}

}  // namespace platform::usb
