/*
 * Makes simulated USB headsets look to ordinary Linux clients as if the kernel had enumerated
 * them: sysfs records, usbfs nodes and hidraw nodes live in a umockdev testbed, and the calls made
 * on those nodes become calls on the simulated device. The bus reports attachments and
 * detachments, which are noted at once, while the matching testbed changes are posted to one
 * bridge thread that runs them in order and looks for closed files when idle. Transfers that may
 * wait run on lanes, whose threads complete the client's call later. MakeTestbed has to come
 * before a second thread and before the first bridge.
 */
#include "tests/support/UmockdevBridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <stdexcept>

#include "platform/dispatch/End.h"
#include "platform/kernel/UsbDescriptors.h"
#include "sim/DeviceLayout.h"
#include "sim/HeadsetSession.h"
#include "sim/SimulatedHeadset.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;
namespace kit = platform::kernel;
namespace usb = platform::kernel::StandardUSB;
using kit::UsbTransferStatus;

// A control request or an out transfer is never left waiting longer than this on the simulator; the
// client's own time-out discards its URB long before.
constexpr auto kLongWait = 30s;
// In transfers wait in slices of this length, so that a discarded URB stops taking what the device
// sends.
constexpr auto kInSlice = 10ms;
// A hidraw file buffers this many input reports, as the kernel does.
constexpr std::size_t kHidrawQueueLimit = 64;
// How often the bridge looks for files its clients closed.
constexpr auto kSweepInterval = 20ms;
// The longest a reap waits for a URB in flight to finish before it answers that none has.
constexpr auto kReapWait = 2ms;
// The bus number is appended to this: bus 1 has its root hub at ".../usb1", and a device on its
// port 2 sits at ".../usb1/1-2".
constexpr const char* kRootHubPath = "/devices/pci0000:00/0000:00:14.0/usb";

// Gives positive errno values, as Fail takes them, with 0 for success, so that callers can test
// the answer for an error directly. Error, and a value outside the enumeration, end as EPROTO.
int ErrnoOf(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return 0;
        case UsbTransferStatus::Stall:
            return EPIPE;
        case UsbTransferStatus::Timeout:
            return ETIMEDOUT;
        case UsbTransferStatus::Disconnected:
            return ENODEV;
        case UsbTransferStatus::Overflow:
            return EOVERFLOW;
        case UsbTransferStatus::Cancelled:
            return ENOENT;
        case UsbTransferStatus::Error:
            break;
    }
    return EPROTO;
}

// The kernel driver that binds an interface at enumeration: btusb takes a Bluetooth adapter's
// interfaces (HCI and SCO), usbhid the HID one.
std::string KernelDriverOf(const sim::InterfaceLayout& interface) {
    // This flag decides before the class does: a HID interface without it has no kernel driver,
    // and callers read the empty string as unbound.
    if (!interface.systemDriver) return {};
    if (interface.interfaceClass == 0xE0) return "btusb";
    if (interface.interfaceClass == 0x03) return "usbhid";
    return "driver";
}

// What a URB ends with, as the host controller reports it.
int UrbStatusOf(UsbTransferStatus status) {
    // A URB's status is zero or a negative errno, so a stall becomes -EPIPE and success stays 0. A
    // lost device is -ESHUTDOWN here, while the ioctls themselves fail with ENODEV.
    return status == UsbTransferStatus::Disconnected ? -ESHUTDOWN : -ErrnoOf(status);
}

// Two lower-case digits per byte without separators, as the binary "H:" lines of a umockdev record
// want them: 0x0A becomes "0a". The pair has room for the terminating zero.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// The format has to take exactly one unsigned value, and the text is cut at 31 characters.
// Format("%03u", 7) gives "007", the form of the folder and file names below /dev/bus/usb.
std::string Format(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One job queue served by one thread at a time. A lane whose running job was given up (its URB was
// discarded while the simulator still waits) leaves that thread behind and goes on with a new one.
class Lane {
  public:
    Lane() { Spawn(); }
    // Jobs still queued are dropped, since a worker looks at the stopping flag before it takes
    // another. A job already running is waited for, so the end of a lane can last as long as the
    // device call inside it.
    ~Lane() {
        {
            // Set with the mutex held: a worker that has just found nothing to do cannot then fall
            // asleep past the notification.
            std::lock_guard guard(state_->mutex);
            state_->stopping = true;
        }
        state_->changed.notify_all();
        // Abandoned workers are joined as well as the current one. Their jobs still use the node
        // that owns the lane, which therefore has to outlive this loop.
        for (auto& worker : workers_)
            if (worker.thread.joinable()) worker.thread.join();
    }

    // Jobs start in the order of posting. Completion of the client's call is the job's own duty;
    // the lane reports nothing back.
    void Post(std::function<void()> job) {
        {
            std::lock_guard guard(state_->mutex);
            state_->jobs.push_back(std::move(job));
        }
        state_->changed.notify_all();
    }

    // The newest worker is the one not yet given up, so the last entry is the thread to leave
    // behind. It goes away once its job returns, while its successor takes the next job at once
    // instead of after the long wait.
    void AbandonRunningJob() {
        std::lock_guard guard(spawnMutex_);
        workers_.back().abandoned->store(true);
        Spawn();
    }

  private:
    // Held through a shared pointer by the lane and by each of its threads, which capture this
    // state and not the lane itself.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    struct Worker {
        std::thread thread;
        // Allocated apart from the Worker because workers_ moves its elements when it grows, while
        // the thread goes on reading the same flag.
        std::shared_ptr<std::atomic<bool>> abandoned;
    };

    void Spawn() {
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([state = state_, abandoned] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(state->mutex);
                    state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
                    // Tested before the queue is touched, so stopping wins over waiting jobs.
                    if (state->stopping) return;
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                // Runs without the mutex, so that others can post while the device keeps this
                // thread waiting.
                job();
                // A replacement already serves the queue by now. Were this thread to stay, two
                // jobs of one endpoint could run side by side and lose their order.
                if (abandoned->load()) return;
            }
        });
        workers_.push_back(Worker{std::move(thread), abandoned});
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Guards workers_ while a replacement is added. The destructor walks the list without it, so
    // nobody may still be using the lane then.
    std::mutex spawnMutex_;
    std::vector<Worker> workers_;
};

// The result is what the client's call returns, and the error is its errno when the result is -1.
// A request a handler has taken must be completed once, either at once or later from a lane; until
// then the client's call stays open.
void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

// Returns nothing, which is why the handlers write "return Fail(client, error), true": the call is
// completed with the error and umockdev is told that the request was handled.
void Fail(UMockdevIoctlClient* client, int error) { Complete(client, -1, error); }

// 0 completes the call, anything else fails it with that errno.
void CompleteWith(UMockdevIoctlClient* client, int error) {
    error == 0 ? Complete(client, 0) : Fail(client, error);
}

// Resolves the memory a pointer inside `data` points to; the caller owns the answer.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    // The offset says where in the data the pointer lies, not where in its target to begin. An
    // ioctl's argument is itself such a pointer at offset 0, so Resolve(arg, 0, n) gives the n
    // bytes it points to. The error's text is dropped: callers need only the null answer, which
    // most turn into EFAULT.
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error) g_error_free(error);
    return resolved;
}

// A copy of the structure an ioctl's argument points to.
template <typename T>
std::optional<T> Argument(UMockdevIoctlData* arg) {
    // Copying lets the umockdev object go at once, so nothing has to be released by the caller.
    // Changes to the copy do not reach the client; requests that answer through their argument
    // resolve the memory themselves. No value means the memory could not be read.
    UMockdevIoctlData* data = Resolve(arg, 0, sizeof(T));
    if (!data) return std::nullopt;
    T value{};
    std::memcpy(&value, data->data, sizeof value);
    g_object_unref(data);
    return value;
}

}  // namespace

// The part every emulated node shares: the umockdev handler object and the clients that have the
// node open.
class UmockdevBridge::Node {
  public:
    // The handlers are connected with the plain address of this node as their user data, so the
    // node must stay where it is, and copying is ruled out below.
    Node() {
        handler_ = umockdev_ioctl_base_new();
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Node::OnIoctl), this);
        g_signal_connect(handler_, "handle-read", G_CALLBACK(&Node::OnRead), this);
        g_signal_connect(handler_, "handle-write", G_CALLBACK(&Node::OnWrite), this);
        g_signal_connect(handler_, "client-connected", G_CALLBACK(&Node::OnConnected), this);
    }
    // The signals are cut first, so that no callback reaches the node while the references it took
    // on its clients are given back.
    virtual ~Node() {
        g_signal_handlers_disconnect_by_data(handler_, this);
        for (const Client& each : clients_)
            g_object_unref(each.client);
        g_object_unref(handler_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    UMockdevIoctlBase* Handler() const { return handler_; }

    // Notices the files that were closed since the last look (umockdev tells of openings only).
    void Sweep() {
        // Closed files are gathered under the lock and told of after it. Closed takes the node's
        // other mutex and may call the device, which should not hold up a client that is just
        // opening the node. Clearing the open mark first means each opening is reported closed
        // once.
        std::vector<UMockdevIoctlClient*> closed;
        {
            std::lock_guard guard(clientsMutex_);
            for (Client& each : clients_)
                if (each.open && !umockdev_ioctl_client_get_connected(each.client)) {
                    each.open = false;
                    closed.push_back(each.client);
                }
        }
        for (UMockdevIoctlClient* client : closed)
            Closed(client);
    }

    // The flag is set before Gone wakes anyone, so whoever wakes finds it. The lock is dropped in
    // between because the overrides of Gone take the same mutex, which is not recursive.
    void MarkGone() {
        {
            std::lock_guard guard(mutex_);
            gone_ = true;
        }
        Gone();
    }

  protected:
    virtual bool Ioctl(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) = 0;
    // False means that the node does not handle the call itself. The usbfs node keeps both of
    // these defaults, since its clients work through ioctls.
    virtual bool Read(UMockdevIoctlClient*, UMockdevIoctlData*) { return false; }
    virtual bool Write(UMockdevIoctlClient*, UMockdevIoctlData*) { return false; }
    virtual void Opened(UMockdevIoctlClient*) {}
    virtual void Closed(UMockdevIoctlClient*) {}
    virtual void Gone() {}

    bool IsGone() const {
        // An answer for this moment only: the device can go right after it. A call already on its
        // way then ends with whatever status the device gives, turned into an errno.
        std::lock_guard guard(mutex_);
        return gone_;
    }

    // Guards gone_ and also the state of the derived nodes, so that a waiter can test both under
    // one lock. The list of openings has its own mutex below.
    mutable std::mutex mutex_;
    bool gone_ = false;

  private:
    // The last argument is the node given when the signal was connected. The request's argument is
    // only borrowed; code that needs memory beyond the handler resolves it and holds that
    // reference.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Node*>(self)->Ioctl(client, umockdev_ioctl_client_get_request(client),
                                               umockdev_ioctl_client_get_arg(client));
    }
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Node*>(self)->Read(client, umockdev_ioctl_client_get_arg(client));
    }
    static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Node*>(self)->Write(client, umockdev_ioctl_client_get_arg(client));
    }
    static void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* node = static_cast<Node*>(self);
        {
            std::lock_guard guard(node->clientsMutex_);
            // The reference is taken before Opened runs. An entry stays in the list, marked
            // closed, after its file is gone, which also keeps the client's address from being
            // used again for another client while the node lives.
            node->clients_.push_back({static_cast<UMockdevIoctlClient*>(g_object_ref(client)), true});
        }
        node->Opened(client);
    }

    struct Client {
        UMockdevIoctlClient* client;
        bool open;
    };

    UMockdevIoctlBase* handler_ = nullptr;
    std::mutex clientsMutex_;
    // Referenced until the node goes: umockdev keeps no reference while a completion is pending.
    std::vector<Client> clients_;
};

namespace {

// One URB a client submitted, from submission to reaping.
struct Urb {
    UMockdevIoctlData* data = nullptr;  // the client's struct usbdevfs_urb; our reference until reaped
    UMockdevIoctlClient* client = nullptr;
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    std::vector<std::uint8_t> bytes;  // the buffer as submitted; what comes in is written over it
    // Set when a lane takes the URB up. Discard uses it to tell a URB still queued, which its lane
    // will simply skip, from one whose thread may be stuck in the simulator.
    bool started = false;
    // The first to set this decides the outcome, be it the transfer, a discard or the closing of
    // the file. Run and Finish leave a URB alone once it is set.
    bool finished = false;  // waiting to be reaped
    int status = 0;
    // Counts data bytes only: for a control request the eight setup bytes at the front of the
    // buffer are not included.
    std::size_t actual = 0;
};

// A usbfs node: /dev/bus/usb/BBB/DDD of one enumeration.
class UsbfsEmulation final : public UmockdevBridge::Node {
  public:
    UsbfsEmulation(std::shared_ptr<kit::UsbBusDevice> device, sim::DeviceLayout layout,
                   std::function<void(std::uint8_t)> configurationChanged)
        : device_(std::move(device)),
          layout_(std::move(layout)),
          configurationChanged_(std::move(configurationChanged)) {
        // The kernel binds its class drivers at enumeration; a claim has to take the interface from them.
        for (const auto& interface : layout_.interfaces)
            if (std::string driver = KernelDriverOf(interface); !driver.empty())
                bound_[interface.number] = std::move(driver);
    }

    ~UsbfsEmulation() override {
        lanes_.clear();  // joins every thread before the URBs go
        for (auto& [client, state] : clients_) {
            for (auto& urb : state.flying)
                g_object_unref(urb->data);
            for (auto& urb : state.finished)
                g_object_unref(urb->data);
        }
    }

    // Who holds the interface now: "usbfs" for a file that claimed it, else its kernel driver.
    std::string DriverOf(std::uint8_t number) {
        // A claim is looked for before the driver table. The answer is empty when neither a file
        // nor a kernel driver holds the interface, which GETDRIVER reports as ENODATA.
        std::lock_guard guard(mutex_);
        for (const auto& [other, state] : clients_)
            if (state.claimed.count(number)) return "usbfs";
        auto it = bound_.find(number);
        return it == bound_.end() ? std::string() : it->second;
    }

  protected:
    bool Ioctl(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) override {
        // Answered even when the device is gone. The flags promise among other things that
        // finished URBs can be reaped after a disconnect, which the order of the next two tests
        // keeps.
        if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(std::uint32_t));
            if (!caps) return Fail(client, EFAULT), true;
            const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(caps->data, &value, sizeof value);
            g_object_unref(caps);
            Complete(client, 0);
            return true;
        }
        // Comes before the test for a lost device, so that a client can still collect the URBs
        // that ended with it. Both forms of the request get the same treatment: neither blocks
        // beyond the short wait in Reap.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            Reap(client, arg);
            return true;
        }
        if (IsGone()) {
            Fail(client, ENODEV);
            return true;
        }
        switch (request) {
            case USBDEVFS_SUBMITURB:
                Submit(client, arg);
                return true;
            case USBDEVFS_DISCARDURB:
                // The argument of this request is the URB's address itself and not a pointer to a
                // structure, so it is read straight from the argument without Resolve.
                Discard(client, *reinterpret_cast<unsigned long*>(arg->data));
                return true;
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
            case USBDEVFS_SETCONFIGURATION: {
                // All five requests point to one unsigned int, an interface, an endpoint or a
                // configuration value, so one read serves them. RESETEP takes the last branch and
                // is treated like CLEAR_HALT.
                const auto value = Argument<unsigned int>(arg);
                if (!value) return Fail(client, EFAULT), true;
                CompleteWith(client, request == USBDEVFS_CLAIMINTERFACE     ? Claim(client, *value, false)
                                     : request == USBDEVFS_RELEASEINTERFACE ? Release(client, *value)
                                     : request == USBDEVFS_SETCONFIGURATION ? SetConfiguration(*value)
                                                                            : ClearHalt(client, *value));
                return true;
            }
            case USBDEVFS_DISCONNECT_CLAIM: {
                auto claim = Argument<usbdevfs_disconnect_claim>(arg);
                if (!claim) return Fail(client, EFAULT), true;
                // The name comes from the client and may fill the whole field. It is compared as a
                // C string later, so its end is fixed first.
                claim->driver[USBDEVFS_MAXDRIVERNAME] = 0;
                CompleteWith(client, DisconnectAndClaim(client, *claim));
                return true;
            }
            case USBDEVFS_GETDRIVER: {
                UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
                if (!data) return Fail(client, EFAULT), true;
                auto* query = reinterpret_cast<usbdevfs_getdriver*>(data->data);
                std::string driver = DriverOf(static_cast<std::uint8_t>(query->interface));
                // Written into the client's structure before the call completes. The name is cut
                // to the size of the field, terminating zero included.
                if (!driver.empty()) std::snprintf(query->driver, sizeof query->driver, "%s", driver.c_str());
                g_object_unref(data);
                driver.empty() ? Fail(client, ENODATA) : Complete(client, 0);
                return true;
            }
            case USBDEVFS_IOCTL: {
                // This request wraps another one meant for the interface's driver. Only its
                // interface number and code are used; DriverControl answers codes other than
                // connect and disconnect with ENOTTY.
                const auto command = Argument<usbdevfs_ioctl>(arg);
                if (!command) return Fail(client, EFAULT), true;
                CompleteWith(client,
                             DriverControl(command->ifno, static_cast<unsigned long>(command->ioctl_code)));
                return true;
            }
            case USBDEVFS_SETINTERFACE: {
                const auto setting = Argument<usbdevfs_setinterface>(arg);
                if (!setting) return Fail(client, EFAULT), true;
                SetInterface(client, *setting);
                return true;
            }
            case USBDEVFS_RESET:
                // Goes through the control lane, so a reset waits for the control requests
                // submitted before it and the handler returns at once. The client's call stays
                // open until the device has answered.
                LaneFor(0).Post([this, client] {
                    const UsbTransferStatus status = device_->Reset();
                    // Back as another device: what the kernel reports when the descriptors changed.
                    status == UsbTransferStatus::Completed ? Complete(client, 0) : Fail(client, ENODEV);
                });
                return true;
            case USBDEVFS_CONTROL:
                SynchronousControl(client, arg);
                return true;
            case USBDEVFS_BULK:
                SynchronousBulk(client, arg);
                return true;
            default:
                Fail(client, ENOTTY);
                return true;
        }
    }

    // A closed file gives up its claims and its URBs, as usbfs does.
    void Closed(UMockdevIoctlClient* client) override {
        // The claims are copied out so that the device can be told without the mutex held.
        // Dropping a URB's data here is possible while a lane still runs it, because Run works on
        // the URB's own bytes and does not touch the client's structure.
        std::set<std::uint8_t> claimed;
        {
            std::lock_guard guard(mutex_);
            auto it = clients_.find(client);
            // A file that neither claimed, submitted, discarded nor reaped anything has no state
            // to give up.
            if (it == clients_.end()) return;
            claimed = it->second.claimed;
            for (auto& urb : it->second.flying) {
                urb->finished = true;  // their lanes drop the answers
                g_object_unref(urb->data);
            }
            for (auto& urb : it->second.finished)
                g_object_unref(urb->data);
            clients_.erase(it);
        }
        for (std::uint8_t number : claimed)
            device_->ReleaseInterface(number);
    }

  private:
    // A URB is in one of the two lists at a time. It enters flying in Submit, moves to finished
    // through Finish or Discard, and leaves with Reap or when the file is closed.
    struct ClientState {
        std::set<std::uint8_t> claimed;
        std::vector<std::shared_ptr<Urb>> flying;
        std::deque<std::shared_ptr<Urb>> finished;
    };

    ::testsupport::Lane& LaneFor(std::uint8_t endpoint) {
        // The key is the full endpoint address, so 0x01 and 0x81 have lanes of their own and an in
        // transfer that waits does not stop an out transfer; 0 stands for the control pipe. A lane
        // is made at its first use and stays until the node ends, which keeps the returned
        // reference valid after the lock is gone.
        std::lock_guard guard(laneMutex_);
        auto& lane = lanes_[endpoint];
        if (!lane) lane = std::make_unique<::testsupport::Lane>();
        return *lane;
    }

    const sim::InterfaceLayout* InterfaceOfEndpoint(std::uint8_t endpoint) const {
        return layout_.InterfaceOfEndpoint(endpoint);
    }

    // Takes the interface from its kernel driver unless the flags spare that driver, then claims it.
    int DisconnectAndClaim(UMockdevIoctlClient* client, const usbdevfs_disconnect_claim& claim) {
        {
            std::lock_guard guard(mutex_);
            auto it = bound_.find(static_cast<std::uint8_t>(claim.interface));
            const std::string driver = it == bound_.end() ? std::string() : it->second;
            // With usbhid bound, the "except" flag naming usbhid gives EBUSY, while the same flag
            // naming another driver lets the claim go on. The "if" flag works the other way round.
            // An unbound interface passes whatever the flags say.
            const bool only = (claim.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0;
            const bool except = (claim.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0;
            if (!driver.empty() && ((only && driver != claim.driver) || (except && driver == claim.driver)))
                return EBUSY;
        }
        return Claim(client, claim.interface, true);
    }

    // usbfs's rule: a claim fails while another file or a kernel driver holds the interface.
    int Claim(UMockdevIoctlClient* client, unsigned int number, bool detachDriver) {
        // The range is tested before the number is narrowed: 0x101 would otherwise pass for
        // interface 1.
        if (number > 0xFF || !layout_.Interface(static_cast<std::uint8_t>(number))) return ENOENT;
        const auto interface = static_cast<std::uint8_t>(number);
        {
            std::lock_guard guard(mutex_);
            // A second claim by the same file succeeds without a second call to the device; a
            // claim by another file is refused even when the kernel driver was to be detached.
            for (const auto& [other, state] : clients_)
                if (state.claimed.count(interface)) return other == client ? 0 : EBUSY;
            if (bound_.count(interface) && !detachDriver) return EBUSY;
        }
        // Asked without the mutex, so that a device slow to answer does not hold up reaps and
        // finishing transfers. The tables change only after it has agreed, so a refusal leaves the
        // kernel driver bound.
        const UsbTransferStatus status = device_->ClaimInterface(interface);
        if (status != UsbTransferStatus::Completed) return ErrnoOf(status);
        std::lock_guard guard(mutex_);
        bound_.erase(interface);
        clients_[client].claimed.insert(interface);
        return 0;
    }

    int Release(UMockdevIoctlClient* client, unsigned int number) {
        {
            // Erasing doubles as the test whether this file holds the interface. The kernel driver
            // does not come back by itself: the interface stays unbound until a client sends
            // USBDEVFS_CONNECT.
            std::lock_guard guard(mutex_);
            auto it = clients_.find(client);
            if (number > 0xFF || it == clients_.end() ||
                !it->second.claimed.erase(static_cast<std::uint8_t>(number)))
                return EINVAL;
        }
        device_->ReleaseInterface(static_cast<std::uint8_t>(number));
        return 0;
    }

    // Requests to an interface claim it for the file on the way, as usbfs does.
    int CheckInterface(UMockdevIoctlClient* client, std::uint8_t number) {
        {
            // The implied claim does not detach a driver. A transfer to an interface that usbhid
            // still holds therefore fails with EBUSY until the client has taken the interface from
            // it.
            std::lock_guard guard(mutex_);
            auto it = clients_.find(client);
            if (it != clients_.end() && it->second.claimed.count(number)) return 0;
        }
        return Claim(client, number, false);
    }

    int DriverControl(int number, unsigned long code) {
        if (number < 0 || number > 0xFF) return EINVAL;
        const auto interface = static_cast<std::uint8_t>(number);
        const sim::InterfaceLayout* layout = layout_.Interface(interface);
        if (!layout) return ENOENT;
        std::lock_guard guard(mutex_);
        // Disconnecting an interface that has no driver is reported as ENODATA. Connecting
        // restores the driver the layout calls for, succeeds when there is none to restore, and is
        // refused while a file has the interface claimed.
        if (code == USBDEVFS_DISCONNECT) return bound_.erase(interface) ? 0 : ENODATA;
        if (code == USBDEVFS_CONNECT) {
            for (const auto& [other, state] : clients_)
                if (state.claimed.count(interface)) return EBUSY;
            if (std::string driver = KernelDriverOf(*layout); !driver.empty()) bound_[interface] = driver;
            return 0;
        }
        return ENOTTY;
    }

    // The kernel refuses a configuration change while any interface is bound to a driver.
    int SetConfiguration(unsigned int value) {
        {
            // The caller's own claims count too, so a client has to release its interfaces before
            // it changes the configuration.
            std::lock_guard guard(mutex_);
            if (!bound_.empty()) return EBUSY;
            for (const auto& [other, state] : clients_)
                if (!state.claimed.empty()) return EBUSY;
        }
        const UsbTransferStatus status =
            device_->SetConfiguration(static_cast<std::uint8_t>(value), kLongWait);
        // Told only after success, and without the mutex held. The bridge uses it to bring
        // bConfigurationValue in sysfs up to date.
        if (status == UsbTransferStatus::Completed && configurationChanged_)
            configurationChanged_(static_cast<std::uint8_t>(value));
        return ErrnoOf(status);
    }

    int ClearHalt(UMockdevIoctlClient* client, unsigned int endpoint) {
        const sim::InterfaceLayout* interface = InterfaceOfEndpoint(static_cast<std::uint8_t>(endpoint));
        if (!interface) return ENOENT;
        // The endpoint's interface is claimed on the way, so clearing a halt can fail with EBUSY
        // before the device hears of it. The call is made on the handler's own thread and does not
        // queue behind transfers of that endpoint.
        if (const int error = CheckInterface(client, interface->number)) return error;
        return ErrnoOf(device_->ClearHalt(static_cast<std::uint8_t>(endpoint)));
    }

    void SetInterface(UMockdevIoctlClient* client, const usbdevfs_setinterface& setting) {
        if (setting.interface > 0xFF) return Fail(client, EINVAL);
        if (const int error = CheckInterface(client, static_cast<std::uint8_t>(setting.interface)))
            return Fail(client, error);
        LaneFor(0).Post([this, client, setting] {
            // The standard SET_INTERFACE request: sent to an interface, with the alternate setting
            // as its value and the interface as its index. Using the control lane keeps it in
            // order with the client's other control requests.
            usb::DeviceRequest request{0x01, 0x0B, static_cast<std::uint16_t>(setting.altsetting),
                                       static_cast<std::uint16_t>(setting.interface), 0};
            const auto result = device_->ControlTransfer(request, {}, kLongWait);
            result.status == UsbTransferStatus::Completed ? Complete(client, 0)
                                                          : Fail(client, ErrnoOf(result.status));
        });
    }

    // The interface a control request names, claimed on the way; 0 when it names none.
    int CheckRecipient(UMockdevIoctlClient* client, std::uint8_t requestType, std::uint16_t index) {
        // The low five bits of the request type name the recipient. For 0x21 they give 1, an
        // interface, and the low byte of the index is its number. An endpoint the layout does not
        // know passes with 0, and the device itself decides about the request.
        const std::uint8_t recipient = requestType & 0x1F;
        if (recipient == usb::kRequestRecipientInterface)
            return CheckInterface(client, static_cast<std::uint8_t>(index & 0xFF));
        if (recipient == 2) {  // an endpoint
            const sim::InterfaceLayout* interface =
                InterfaceOfEndpoint(static_cast<std::uint8_t>(index & 0xFF));
            return interface ? CheckInterface(client, interface->number) : 0;
        }
        return 0;
    }

    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Resolving takes a reference on the client's structure. Each early exit below gives it
        // back; once the URB is listed, the reference belongs to the URB until it is reaped or its
        // file is closed.
        UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!data) return Fail(client, EFAULT);
        const auto* submitted = reinterpret_cast<const usbdevfs_urb*>(data->data);
        auto urb = std::make_shared<Urb>();
        urb->data = data;
        urb->client = client;
        urb->type = submitted->type;
        urb->endpoint = submitted->endpoint;
        // Tested before the length is turned into an unsigned size, where a negative one would
        // become enormous. A buffer may be null only when its length is zero.
        if (submitted->buffer_length < 0 || (submitted->buffer_length > 0 && !submitted->buffer)) {
            g_object_unref(data);
            return Fail(client, EINVAL);
        }
        if (submitted->buffer_length > 0) {
            UMockdevIoctlData* buffer = Resolve(data, offsetof(usbdevfs_urb, buffer),
                                                static_cast<std::size_t>(submitted->buffer_length));
            if (!buffer) {
                g_object_unref(data);
                return Fail(client, EFAULT);
            }
            // The lane works on this copy after the ioctl has returned. What the device sends is
            // written back to the client's buffer by Reap, and not while the URB is in flight.
            urb->bytes.assign(buffer->data, buffer->data + buffer->data_len);
            g_object_unref(buffer);
        }

        int error = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB's buffer starts with the eight setup bytes. Bytes 4 and 5 are the
            // index, low byte first, so 03 00 names interface 3 when the recipient is an
            // interface.
            if (urb->bytes.size() < 8)
                error = EINVAL;
            else
                error = CheckRecipient(client, urb->bytes[0],
                                       static_cast<std::uint16_t>(urb->bytes[4] | (urb->bytes[5] << 8)));
        } else if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
            const sim::InterfaceLayout* interface = InterfaceOfEndpoint(urb->endpoint);
            error = interface ? CheckInterface(client, interface->number) : ENOENT;
        } else {
            error = EINVAL;  // no isochronous endpoints here
        }
        if (error != 0) {
            g_object_unref(data);
            return Fail(client, error);
        }
        {
            std::lock_guard guard(mutex_);
            // Has to precede the posting: a lane could otherwise finish the URB before it was
            // listed, and the URB would then stand in both lists.
            clients_[client].flying.push_back(urb);
        }
        // Discard picks the lane by the same rule; the two have to agree, or it would give up the
        // wrong thread.
        const std::uint8_t lane = urb->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : urb->endpoint;
        LaneFor(lane).Post([this, urb] { Run(urb); });
        // Says only that the URB was accepted. How the transfer ended is learned by reaping it.
        Complete(client, 0);
    }

    void Run(const std::shared_ptr<Urb>& urb) {
        {
            // A URB discarded or closed while it was still queued ends here without reaching the
            // device.
            std::lock_guard guard(mutex_);
            if (urb->finished) return;
            urb->started = true;
        }
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            const auto& b = urb->bytes;
            // Two-byte fields arrive low byte first: the bytes 80 06 00 01 00 00 12 00 give a
            // value of 0x0100, an index of 0 and a length of 18.
            const usb::DeviceRequest setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
                                           static_cast<std::uint16_t>(b[4] | (b[5] << 8)),
                                           static_cast<std::uint16_t>(b[6] | (b[7] << 8))};
            // As large as the bigger of the announced length and the room after the setup bytes.
            // With wLength 18 and a buffer of 8 + 10 bytes the device gets a stage of 18, and at
            // most 10 bytes are copied back. The client's own bytes go in first, for a request
            // that sends data.
            std::vector<std::uint8_t> stage(std::max<std::size_t>(setup.wLength, b.size() - 8));
            std::copy(b.begin() + 8, b.end(), stage.begin());
            const auto result = device_->ControlTransfer(setup, stage, kLongWait);
            std::lock_guard guard(mutex_);
            if (result.status == UsbTransferStatus::Completed && (setup.bmRequestType & 0x80))
                std::copy_n(stage.begin(), std::min(result.length, b.size() - 8), urb->bytes.begin() + 8);
            // A request that reads counts what the device sent, one that writes counts its whole
            // announced length, and a failed one counts nothing.
            Finish(urb, result.status,
                   result.status == UsbTransferStatus::Completed
                       ? ((setup.bmRequestType & 0x80) ? result.length : setup.wLength)
                       : 0);
            return;
        }
        if (!(urb->endpoint & 0x80)) {
            // The device gets the whole buffer in one call that may last the long wait. A discard
            // does not interrupt it, but gives this thread up.
            const auto result = device_->Transfer(urb->endpoint, urb->bytes, kLongWait);
            std::lock_guard guard(mutex_);
            Finish(urb, result.status, result.length);
            return;
        }
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (urb->finished) return;
                // Bytes that reached an already discarded URB are served before the device is
                // asked again, so the stream keeps its order. With 64 bytes carried and a URB of
                // 16, the first 16 complete it and 48 stay for the next.
                auto& carried = carry_[urb->endpoint];
                if (!carried.empty()) {
                    const std::size_t count = std::min(carried.size(), urb->bytes.size());
                    std::copy_n(carried.begin(), count, urb->bytes.begin());
                    carried.erase(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(count));
                    Finish(urb, UsbTransferStatus::Completed, count);
                    return;
                }
            }
            // Received into a buffer of its own, because the URB may be discarded during the call.
            // Its bytes are then left as they were, and the data goes to the carry instead.
            std::vector<std::uint8_t> chunk(urb->bytes.size());
            const auto result = device_->Transfer(urb->endpoint, chunk, kInSlice);
            std::lock_guard guard(mutex_);
            if (urb->finished) {
                // Discarded meanwhile: what the device sent waits for the next URB, as it would in the
                // device's endpoint buffer.
                if (result.status == UsbTransferStatus::Completed)
                    carry_[urb->endpoint].insert(carry_[urb->endpoint].end(), chunk.begin(),
                                                 chunk.begin() + static_cast<std::ptrdiff_t>(result.length));
                return;
            }
            // An empty slice is not an outcome for the client: the loop looks for a discard or
            // carried bytes and asks again, so an in URB stays in flight until data, an error or a
            // discard ends it.
            if (result.status == UsbTransferStatus::Timeout) continue;
            std::copy_n(chunk.begin(), result.length, urb->bytes.begin());
            Finish(urb, result.status, result.length);
            return;
        }
    }

    // With mutex_ held.
    void Finish(const std::shared_ptr<Urb>& urb, UsbTransferStatus status, std::size_t actual) {
        // A discard or the closing of the file has already settled this URB; a late answer from an
        // abandoned thread must not change it or list it twice.
        if (urb->finished) return;
        urb->finished = true;
        urb->status = UrbStatusOf(status);
        urb->actual = actual;
        auto it = clients_.find(urb->client);
        if (it == clients_.end()) return;
        std::erase(it->second.flying, urb);
        it->second.finished.push_back(urb);
        // Wakes a reap that is waiting for this client's next URB.
        finishedOrGone_.notify_all();
    }

    void Discard(UMockdevIoctlClient* client, unsigned long address) {
        std::shared_ptr<Urb> urb;
        {
            std::lock_guard guard(mutex_);
            auto& state = clients_[client];
            for (auto& each : state.flying)
                if (each->data->client_addr == address) urb = each;
            // Only URBs in flight can be discarded. One that finished just before is no longer in
            // that list, so the client gets EINVAL and reaps it with its real result.
            if (!urb) return Fail(client, EINVAL);
            // Discarding does not free the URB. It joins the finished list with -ENOENT and no
            // data, and the client still has to reap it.
            urb->finished = true;
            urb->status = -ENOENT;
            urb->actual = 0;
            std::erase(state.flying, urb);
            state.finished.push_back(urb);
            finishedOrGone_.notify_all();
        }
        // An in transfer stops at its next slice; anything else may still wait on the simulator.
        if (urb->started && !(urb->type != USBDEVFS_URB_TYPE_CONTROL && (urb->endpoint & 0x80)))
            LaneFor(urb->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : urb->endpoint).AbandonRunningJob();
        Complete(client, 0);
    }

  protected:
    void Gone() override {
        // MarkGone has already set the flag that the waiting reaps test; taking the mutex here
        // keeps the wake-up from falling between such a test and the sleep.
        std::lock_guard guard(mutex_);
        finishedOrGone_.notify_all();
    }

  public:
    // How many reaps found nothing to reap: a client that polls the node in a loop shows here.
    std::size_t EmptyReaps() const { return emptyReaps_.load(); }

  private:
    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::shared_ptr<Urb> urb;
        bool gone;
        {
            std::unique_lock lock(mutex_);
            // usbfs makes a poller wait for a URB to finish; umockdev's node answers every poll at once, so
            // a client with URBs in flight would ask again and again, each ask taking the node from the
            // threads that submit. A reap waits a moment for one of them instead.
            const auto waits = [&] {
                // True only while there is something to wait for: URBs in flight, none finished
                // and the device still there. A client that submitted nothing is answered at once.
                const auto it = clients_.find(client);
                return it != clients_.end() && it->second.finished.empty() && !it->second.flying.empty() &&
                       !gone_;
            };
            if (waits()) finishedOrGone_.wait_for(lock, kReapWait, [&] { return !waits(); });
            gone = gone_;
            auto& finished = clients_[client].finished;
            // The oldest finished URB goes first, whether it completed, failed or was discarded.
            if (!finished.empty()) {
                urb = finished.front();
                finished.pop_front();
            }
        }
        // Reached when the finished list is empty, so a lost device is reported as ENODEV only
        // after its last URB was collected. EAGAIN means that nothing has finished yet, and only
        // that case is counted.
        if (!urb) {
            if (!gone) ++emptyReaps_;
            return Fail(client, gone ? ENODEV : EAGAIN);
        }
        // The results go into the very structure the client submitted, which the URB has kept
        // referenced since then.
        auto* reaped = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
        reaped->status = urb->status;
        reaped->actual_length = static_cast<int>(urb->actual);
        // The top bit marks the direction towards the host: in the first setup byte for a control
        // request, in the endpoint address for the others.
        const bool in = urb->type == USBDEVFS_URB_TYPE_CONTROL ? (urb->bytes[0] & 0x80) != 0
                                                               : (urb->endpoint & 0x80) != 0;
        if (in && urb->actual > 0) {
            UMockdevIoctlData* buffer = Resolve(urb->data, offsetof(usbdevfs_urb, buffer), urb->bytes.size());
            if (buffer) {
                // The whole buffer is written back and not just the received part. The rest still
                // holds what the client submitted, the setup bytes of a control request included,
                // so nothing else in its memory changes.
                std::copy_n(
                    urb->bytes.begin(),
                    std::min<std::size_t>(urb->bytes.size(), static_cast<std::size_t>(buffer->data_len)),
                    buffer->data);
                g_object_unref(buffer);
            }
        }
        UMockdevIoctlData* pointer = Resolve(arg, 0, sizeof(void*));
        if (!pointer) {
            g_object_unref(urb->data);
            return Fail(client, EFAULT);
        }
        // The client gets back the address of its own URB structure, by which it recognises the
        // transfer. After this the URB's reference is no longer needed.
        umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
        g_object_unref(pointer);
        g_object_unref(urb->data);
        Complete(client, 0);
    }

    void SynchronousControl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
        if (!data) return Fail(client, EFAULT);
        const auto transfer = *reinterpret_cast<const usbdevfs_ctrltransfer*>(data->data);
        // With a length of zero there is no buffer to resolve, and a null stage is then not an
        // error.
        UMockdevIoctlData* stage =
            transfer.wLength > 0 ? Resolve(data, offsetof(usbdevfs_ctrltransfer, data), transfer.wLength)
                                 : nullptr;
        if (transfer.wLength > 0 && !stage) {
            g_object_unref(data);
            return Fail(client, EFAULT);
        }
        if (const int error = CheckRecipient(client, transfer.bRequestType, transfer.wIndex)) {
            if (stage) g_object_unref(stage);
            g_object_unref(data);
            return Fail(client, error);
        }
        // The references on the structure and the buffer pass to this job, which gives them back
        // before it completes the call. The device reads and writes the client's resolved buffer
        // directly, without a copy between.
        LaneFor(0).Post([this, client, data, stage, transfer] {
            const usb::DeviceRequest setup{transfer.bRequestType, transfer.bRequest, transfer.wValue,
                                           transfer.wIndex, transfer.wLength};
            std::span<std::uint8_t> bytes;
            if (stage) bytes = {stage->data, static_cast<std::size_t>(stage->data_len)};
            // Zero asks usbfs for no time limit; here it becomes the long wait, so that the lane
            // is not held for good.
            const auto timeout =
                transfer.timeout == 0 ? kLongWait : std::chrono::milliseconds(transfer.timeout);
            const auto result = device_->ControlTransfer(setup, bytes, timeout);
            if (stage) g_object_unref(stage);
            g_object_unref(data);
            if (result.status != UsbTransferStatus::Completed) return Fail(client, ErrnoOf(result.status));
            // A successful call returns the number of data bytes: what came in for a read, the
            // announced length for a write.
            Complete(client,
                     static_cast<long>((transfer.bRequestType & 0x80) ? result.length : transfer.wLength));
        });
    }

    void SynchronousBulk(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_bulktransfer));
        if (!data) return Fail(client, EFAULT);
        const auto transfer = *reinterpret_cast<const usbdevfs_bulktransfer*>(data->data);
        UMockdevIoctlData* buffer =
            transfer.len > 0 ? Resolve(data, offsetof(usbdevfs_bulktransfer, data), transfer.len) : nullptr;
        const sim::InterfaceLayout* interface = InterfaceOfEndpoint(static_cast<std::uint8_t>(transfer.ep));
        // The first problem found decides: an unreadable buffer, then an unknown endpoint, then a
        // claim that fails. One exit below gives back whatever was resolved.
        int error = (transfer.len > 0 && !buffer) ? EFAULT
                    : !interface                  ? ENOENT
                                                  : CheckInterface(client, interface->number);
        if (error != 0) {
            if (buffer) g_object_unref(buffer);
            g_object_unref(data);
            return Fail(client, error);
        }
        const auto endpoint = static_cast<std::uint8_t>(transfer.ep);
        // Shares the lane with the URBs of the same endpoint and so waits behind them. The
        // transfer's time-out starts when its turn comes, not when the client called.
        LaneFor(endpoint).Post([this, client, data, buffer, transfer, endpoint] {
            std::span<std::uint8_t> bytes;
            if (buffer) bytes = {buffer->data, static_cast<std::size_t>(buffer->data_len)};
            const auto timeout =
                transfer.timeout == 0 ? kLongWait : std::chrono::milliseconds(transfer.timeout);
            const auto result = device_->Transfer(endpoint, bytes, timeout);
            if (buffer) g_object_unref(buffer);
            g_object_unref(data);
            if (result.status != UsbTransferStatus::Completed) return Fail(client, ErrnoOf(result.status));
            Complete(client, static_cast<long>(result.length));
        });
    }

    const std::shared_ptr<kit::UsbBusDevice> device_;
    const sim::DeviceLayout layout_;
    const std::function<void(std::uint8_t)> configurationChanged_;
    // Interface number to the kernel driver holding it. A claim takes the entry out, so an
    // interface is not held by a driver and by a file at once.
    std::map<std::uint8_t, std::string> bound_;
    // Apart from the list of the same name in the base class. Its keys stay unique because the
    // base holds a reference on each client for the life of the node.
    std::map<UMockdevIoctlClient*, ClientState> clients_;
    // Per in endpoint, the bytes received for URBs that were discarded during the transfer.
    // Guarded by mutex_.
    std::map<std::uint8_t, std::vector<std::uint8_t>> carry_;
    std::atomic<std::size_t> emptyReaps_{0};
    std::condition_variable finishedOrGone_;  // with mutex_
    // Guards only the map. Being separate from mutex_, it lets a lane be looked up without waiting
    // for the URB lists.
    std::mutex laneMutex_;
    std::map<std::uint8_t, std::unique_ptr<::testsupport::Lane>> lanes_;
};

// What a hidraw node needs to know of its HID interface.
struct HidInfo {
    std::uint8_t interface = 0;
    // Empty when the interface has no interrupt-out endpoint; written reports then travel as
    // SET_REPORT on the control pipe.
    std::optional<std::uint8_t> outEndpoint;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string name;
    std::string physical;
    std::string unique;
    std::vector<std::uint8_t> reportDescriptor;
};

// A hidraw node of one enumeration's HID interface, the kernel's usbhid and hidraw in one: reads take
// the input reports that came while the node was open, writes go out on the interrupt-out endpoint,
// and the HIDIOC requests travel as HID class requests on the control pipe.
//
// The node is a pty that umockdev created; poll() on it is not emulated, so every queued report also
// puts one byte into the pty, which the read that takes the report consumes.
class HidrawEmulation final : public UmockdevBridge::Node {
  public:
    HidrawEmulation(std::shared_ptr<kit::UsbBusDevice> device, HidInfo info)
        : device_(std::move(device)), info_(std::move(info)) {}
    ~HidrawEmulation() override {
        // The lane ends first, since its jobs use this node. Only the end opened here is closed;
        // the other belongs to umockdev.
        lane_.reset();
        if (slave_ >= 0) ::close(slave_);
    }

    void AttachPty(int master) {
        char name[128] = {};
        if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return;
        // Non-blocking, because TakeSignal reads from it with the mutex held and must not wait
        // there. O_NOCTTY keeps the pty from becoming the test program's controlling terminal.
        const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::lock_guard guard(mutex_);
        master_ = master;
        slave_ = slave;
    }

    void Deliver(std::span<const std::uint8_t> report) {
        std::lock_guard guard(mutex_);
        // Reports that arrive while no file has the node open are dropped. With 64 waiting, it is
        // the new report that is lost and not the oldest.
        if (gone_ || openCount_ == 0 || queue_.size() >= kHidrawQueueLimit) return;
        queue_.emplace_back(report.begin(), report.end());
        // Sent under the same lock as the queueing, which keeps the number of bytes in the pty
        // equal to the number of reports.
        Signal();
    }

  protected:
    bool Ioctl(UMockdevIoctlClient* client, unsigned long request, UMockdevIoctlData* arg) override {
        if (IsGone()) return Fail(client, ENODEV), true;
        const std::size_t size = _IOC_SIZE(request);
        if (_IOC_TYPE(request) != 'H') return Fail(client, ENOTTY), true;
        // The number alone is compared, because the request also encodes the client's buffer
        // length: HIDIOCGRAWNAME(256) and HIDIOCGRAWNAME(0) differ as values but share their
        // number. The length was taken out above and goes to the handlers that need it.
        switch (_IOC_NR(request)) {
            case _IOC_NR(HIDIOCGRDESCSIZE): {
                const int value = static_cast<int>(info_.reportDescriptor.size());
                return Answer(client, arg, &value, sizeof value), true;
            }
            case _IOC_NR(HIDIOCGRDESC): {
                UMockdevIoctlData* data = Resolve(arg, 0, sizeof(hidraw_report_descriptor));
                if (!data) return Fail(client, EFAULT), true;
                auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(data->data);
                // The size field is the client's wish. One beyond the structure's array is
                // refused, and otherwise the shorter of the wish and the real descriptor is
                // copied.
                if (descriptor->size > HID_MAX_DESCRIPTOR_SIZE) {
                    g_object_unref(data);
                    return Fail(client, EINVAL), true;
                }
                std::copy_n(info_.reportDescriptor.begin(),
                            std::min<std::size_t>(descriptor->size, info_.reportDescriptor.size()),
                            descriptor->value);
                g_object_unref(data);
                return Complete(client, 0), true;
            }
            case _IOC_NR(HIDIOCGRAWINFO): {
                hidraw_devinfo devinfo{};
                devinfo.bustype = 3;  // BUS_USB
                // The kernel's structure holds signed 16-bit numbers, so an id of 0x9000 shows as
                // -28672 until the client turns it back into an unsigned value.
                devinfo.vendor = static_cast<__s16>(info_.vendorId);
                devinfo.product = static_cast<__s16>(info_.productId);
                return Answer(client, arg, &devinfo, sizeof devinfo), true;
            }
            case _IOC_NR(HIDIOCGRAWNAME(0)):
                return Text(client, arg, size, info_.name), true;
            case _IOC_NR(HIDIOCGRAWPHYS(0)):
                return Text(client, arg, size, info_.physical), true;
            case _IOC_NR(HIDIOCGRAWUNIQ(0)):
                return Text(client, arg, size, info_.unique), true;
            case _IOC_NR(HIDIOCSFEATURE(0)):
                // The last argument is the HID report type: 1 for input, 2 for output, 3 for
                // feature.
                return SetReport(client, arg, size, 3), true;
            case _IOC_NR(HIDIOCSOUTPUT(0)):
                return SetReport(client, arg, size, 2), true;
            case _IOC_NR(HIDIOCGFEATURE(0)):
                return GetReport(client, arg, size, 3), true;
            case _IOC_NR(HIDIOCGINPUT(0)):
                return GetReport(client, arg, size, 1), true;
            case _IOC_NR(HIDIOCGOUTPUT(0)):
                return GetReport(client, arg, size, 2), true;
            default:
                return Fail(client, ENOTTY), true;
        }
    }

    bool Read(UMockdevIoctlClient* client, UMockdevIoctlData* arg) override {
        std::vector<std::uint8_t> report;
        {
            std::lock_guard guard(mutex_);
            if (gone_) return Fail(client, ENODEV), true;
            // Blocking reads are answered at once too: a read held open would stall every other call
            // on the same file.
            if (queue_.empty()) return Fail(client, EAGAIN), true;
            // One read takes one report. The files that have the node open share this queue, so a
            // report goes to whichever reads first. Its wake-up byte leaves the pty under the same
            // lock, so poll stops reporting data once the queue is empty.
            report = std::move(queue_.front());
            queue_.pop_front();
            TakeSignal();
        }
        // A buffer shorter than the report gets its beginning; the rest is gone with the report.
        const std::size_t count = std::min(report.size(), static_cast<std::size_t>(arg->data_len));
        std::copy_n(report.begin(), count, arg->data);
        Complete(client, static_cast<long>(count));
        return true;
    }

    bool Write(UMockdevIoctlClient* client, UMockdevIoctlData* arg) override {
        if (IsGone()) return Fail(client, ENODEV), true;
        std::vector<std::uint8_t> report(arg->data, arg->data + arg->data_len);
        if (report.empty()) return Fail(client, EINVAL), true;
        // The bytes were copied first, since the job runs after this handler has returned. The
        // client's write completes when the device has taken the report, and then returns its full
        // length.
        Lane().Post([this, client, report]() mutable {
            kit::UsbTransferResult result;
            if (info_.outEndpoint) {
                if (auto* session = dynamic_cast<sim::HeadsetSession*>(device_.get()))
                    result = session->SystemDriverTransfer(*info_.outEndpoint, report, kLongWait);
                else
                    result = device_->Transfer(*info_.outEndpoint, report, kLongWait);
            } else {
                // Without an out endpoint the report goes as a class request to the interface:
                // SET_REPORT with the output type.
                result = Control(0x21, 0x09, 2, report);
            }
            if (result.status != UsbTransferStatus::Completed) return Fail(client, ErrnoOf(result.status));
            Complete(client, static_cast<long>(report.size()));
        });
        return true;
    }

    void Opened(UMockdevIoctlClient*) override {
        std::lock_guard guard(mutex_);
        ++openCount_;
    }

    void Closed(UMockdevIoctlClient*) override {
        std::lock_guard guard(mutex_);
        // The last file to close empties the queue and takes one byte per report back, so the next
        // one to open the node does not start with old input.
        if (openCount_ > 0 && --openCount_ == 0) {
            while (!queue_.empty()) {
                queue_.pop_front();
                TakeSignal();
            }
        }
    }

    // Wakes whoever polls the node, so that its next read learns the device is gone.
    void Gone() override {
        std::lock_guard guard(mutex_);
        // This byte belongs to no report, and Read fails with ENODEV before it would take one
        // back. The node therefore stays readable for every later poll.
        Signal();
    }

  private:
    // With mutex_ held.
    void Signal() {
        // Does nothing until AttachPty has set the descriptor. A write that fails is ignored; the
        // report stays queued all the same.
        if (master_ >= 0 && ::write(master_, "r", 1) != 1) {
        }
    }
    void TakeSignal() {
        char byte;
        if (slave_ >= 0 && ::read(slave_, &byte, 1) != 1) {
        }
    }

    ::testsupport::Lane& Lane() {
        // One lane serves writes and report requests alike, so they reach the device in the order
        // of the calls. The method hides the class of the same name, hence the full qualification.
        std::lock_guard guard(laneMutex_);
        if (!lane_) lane_ = std::make_unique<::testsupport::Lane>();
        return *lane_;
    }

    kit::UsbTransferResult Control(std::uint8_t requestType, std::uint8_t request, std::uint8_t type,
                                   std::span<std::uint8_t> report) {
        // A numbered report carries its id in the data stage; report 0 has none.
        const std::uint8_t id = report.empty() ? 0 : report[0];
        // The output report 00 AA BB has id 0: the stage is AA BB, the value 0x0200 and the length
        // 2. A report 05 AA BB goes whole, with the value 0x0205 and the length 3.
        std::span<std::uint8_t> stage = id == 0 && !report.empty() ? report.subspan(1) : report;
        const usb::DeviceRequest setup{requestType, request, static_cast<std::uint16_t>((type << 8) | id),
                                       info_.interface, static_cast<std::uint16_t>(stage.size())};
        // usbhid's own requests: they need no claim of the interface it holds.
        auto* session = dynamic_cast<sim::HeadsetSession*>(device_.get());
        auto result = session ? session->SystemDriverControlTransfer(setup, stage, kLongWait)
                              : device_->ControlTransfer(setup, stage, kLongWait);
        // The client's buffer still begins with the id byte that was left out of the stage, so it
        // is counted again: 64 bytes from the device make a report of 65.
        if (result.status == UsbTransferStatus::Completed && id == 0 && (requestType & 0x80)) ++result.length;
        return result;
    }

    // For answers of a fixed size. The client's memory is resolved at the size of the value
    // itself, not at the one encoded in the request.
    void Answer(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const void* value, std::size_t size) {
        UMockdevIoctlData* data = Resolve(arg, 0, size);
        if (!data) return Fail(client, EFAULT);
        std::memcpy(data->data, value, size);
        g_object_unref(data);
        Complete(client, 0);
    }

    void Text(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::size_t size,
              const std::string& text) {
        if (size == 0) return Complete(client, 0);
        UMockdevIoctlData* data = Resolve(arg, 0, size);
        if (!data) return Fail(client, EFAULT);
        // One byte is kept for the terminating zero, which the returned length includes: with a
        // buffer of 2, the text "Abc" arrives as "A" and a zero, and the call returns 2.
        const std::size_t count = std::min(size - 1, text.size());
        std::memcpy(data->data, text.data(), count);
        data->data[count] = 0;
        g_object_unref(data);
        Complete(client, static_cast<long>(count + 1));
    }

    void SetReport(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::size_t size, std::uint8_t type) {
        if (size == 0) return Fail(client, EINVAL);
        UMockdevIoctlData* data = Resolve(arg, 0, size);
        if (!data) return Fail(client, EFAULT);
        // The size comes from the request and includes the leading id byte. With the bytes copied,
        // the client's memory can be let go before the lane gets to the job.
        std::vector<std::uint8_t> report(data->data, data->data + size);
        g_object_unref(data);
        Lane().Post([this, client, report, type]() mutable {
            const auto result = Control(0x21, 0x09, type, report);
            if (result.status != UsbTransferStatus::Completed) return Fail(client, ErrnoOf(result.status));
            Complete(client, static_cast<long>(report.size()));
        });
    }

    void GetReport(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::size_t size, std::uint8_t type) {
        if (size == 0) return Fail(client, EINVAL);
        UMockdevIoctlData* data = Resolve(arg, 0, size);
        if (!data) return Fail(client, EFAULT);
        // The resolved memory is held until the job ends, because the device's answer is written
        // straight into it. Its first byte is the id the client asks for, which Control reads
        // before the transfer.
        Lane().Post([this, client, data, size, type] {
            std::span<std::uint8_t> report(data->data, size);
            const auto result = Control(0xA1, 0x01, type, report);
            g_object_unref(data);
            if (result.status != UsbTransferStatus::Completed) return Fail(client, ErrnoOf(result.status));
            Complete(client, static_cast<long>(result.length));
        });
    }

    const std::shared_ptr<kit::UsbBusDevice> device_;
    const HidInfo info_;
    int master_ = -1;  // umockdev's end of the pty
    int slave_ = -1;   // ours, to take the wake-up bytes back
    // Files that have the node open. While it is zero, Deliver keeps nothing.
    int openCount_ = 0;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::mutex laneMutex_;
    std::unique_ptr<::testsupport::Lane> lane_;
};

}  // namespace

// One attachment of a headset. Attaching it again makes a new one with another address and hidraw
// number, while the old one stays in all_ until the bridge ends, so that files still open on its
// nodes go on getting answers.
struct UmockdevBridge::Enumeration {
    std::shared_ptr<kit::UsbBusDevice> device;
    // Weak, so the bridge does not keep a headset alive. A headset that is gone locks to null and
    // matches no lookup.
    std::weak_ptr<sim::SimulatedHeadset> headset;
    sim::DeviceLayout layout;
    std::uint8_t bus = 0;
    int address = 0;
    std::string sysName;  // "1-2"
    std::string sysPath;  // below /sys
    std::string usbNode;  // /dev/bus/usb/001/002
    std::unique_ptr<UsbfsEmulation> usbfs;
    std::unique_ptr<HidrawEmulation> hidraw;
    // Stays -1 for a layout without a HID interface; hidraw and hidrawNode are then empty too.
    int hidrawIndex = -1;
    std::string hidrawNode;
    std::vector<std::string>
        childPaths;  // interfaces, the hid device and the hidraw node, in order of adding
    // The handle of the headset's input observer; Hide takes 0 as none registered.
    int observer = 0;
    // Set at the end of Show. Hide does nothing without it, as there would be nothing to take
    // down.
    bool shown = false;
    bool hidden = false;
};

namespace {

// The value ends with an escaped newline, a backslash and an n, since sysfs files end with one;
// the real newline after it ends the record's line.
std::string Attribute(const std::string& name, const std::string& value) {
    return "A: " + name + "=" + value + "\\n\n";
}

std::string Property(const std::string& name, const std::string& value) {
    return "E: " + name + "=" + value + "\n";
}

std::string UsbDeviceRecord(const std::string& sysPath, std::uint8_t bus, int address,
                            const std::vector<std::uint8_t>& deviceDescriptor,
                            const std::vector<std::uint8_t>& configuration, const sim::DeviceLayout& layout) {
    // Vendor, product and release are two-byte fields at offsets 8, 10 and 12, low byte first. A
    // descriptor shorter than its full 18 bytes gives zeros instead of a read past its end.
    const unsigned vendor = deviceDescriptor.size() >= 18
                                ? static_cast<unsigned>(deviceDescriptor[8] | (deviceDescriptor[9] << 8))
                                : 0;
    const unsigned product = deviceDescriptor.size() >= 18
                                 ? static_cast<unsigned>(deviceDescriptor[10] | (deviceDescriptor[11] << 8))
                                 : 0;
    const unsigned release = deviceDescriptor.size() >= 18
                                 ? static_cast<unsigned>(deviceDescriptor[12] | (deviceDescriptor[13] << 8))
                                 : 0;
    // The kernel's numbering, 128 minors to a bus: bus 1 with address 2 gives 1, and bus 2 with
    // address 1 gives 128. The "dev" attribute below has to carry the same number as MINOR.
    const unsigned minor = (bus - 1u) * 128u + static_cast<unsigned>(address) - 1u;
    // The sysfs file "descriptors" holds the device descriptor directly followed by the
    // configuration, so the two are joined before they are written as hex.
    std::vector<std::uint8_t> descriptors = deviceDescriptor;
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    const std::string node =
        "bus/usb/" + Format("%03u", bus) + "/" + Format("%03u", static_cast<unsigned>(address));
    std::string text = "P: " + sysPath + "\n";
    text += "N: " + node + "\n";
    text += Property("SUBSYSTEM", "usb") + Property("DEVTYPE", "usb_device") + Property("DRIVER", "usb");
    text += Property("DEVNAME", "/dev/" + node) + Property("BUSNUM", Format("%03u", bus));
    text += Property("DEVNUM", Format("%03u", static_cast<unsigned>(address)));
    text += Property("MAJOR", "189") + Property("MINOR", std::to_string(minor));
    char id[48];
    // Hexadecimal without leading zeros, unlike the attributes below: the root hub's numbers give
    // "1d6b/2/606" here, but "0002" for idProduct.
    std::snprintf(id, sizeof id, "%x/%x/%x", vendor, product, release);
    text += Property("PRODUCT", id);
    text += Attribute("busnum", std::to_string(bus)) + Attribute("devnum", std::to_string(address));
    text += Attribute("dev", "189:" + std::to_string(minor)) + Attribute("speed", "12");
    // The value at enumeration. A later change by a client reaches the attribute through the
    // callback given to the usbfs node.
    text += Attribute("bConfigurationValue", "1") + Attribute("bNumConfigurations", "1");
    text += Attribute("idVendor", Format("%04x", vendor)) + Attribute("idProduct", Format("%04x", product));
    text += Attribute("bcdDevice", Format("%04x", release));
    // A string the device does not have gets no attribute at all, instead of an empty one.
    if (!layout.manufacturer.empty()) text += Attribute("manufacturer", layout.manufacturer);
    if (!layout.product.empty()) text += Attribute("product", layout.product);
    if (!layout.serialNumber.empty()) text += Attribute("serial", layout.serialNumber);
    text += "H: descriptors=" + Hex(descriptors) + "\n";
    return text;
}

// The testbed of the process (MakeTestbed). Never destroyed: its end unsets UMOCKDEV_DIR.
struct ProcessTestbed {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    // Names the registration of the root folder for removal, so that the exit handler can withdraw
    // it.
    std::uint64_t endToken = 0;
    // umockdev keeps a hidraw node's terminal for the testbed's life, under the node's name: each node
    // gets a name no earlier bridge of the process gave.
    std::atomic<int> nextHidraw{0};
};

ProcessTestbed& Testbed() {
    static auto* testbed = new ProcessTestbed();
    return *testbed;
}

// Each thread has one numbered entry in the folder; "." and ".." are passed over. A folder that
// cannot be opened gives 0, which MakeTestbed refuses just like too many threads.
int ThreadsOfThisProcess() {
    int threads = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            threads += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return threads;
}

}  // namespace

bool UmockdevBridge::PreloadActive() {
    // Looks only at the variable the process was started with: umockdev's redirection of file
    // calls works through the preloaded library, and without it clients would see the machine's
    // real /dev and /sys.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

void UmockdevBridge::MakeTestbed() {
    ProcessTestbed& made = Testbed();
    // A second call changes nothing. No lock is needed, since the first call is refused unless it
    // comes from the process's only thread.
    if (made.testbed) return;
    if (const int threads = ThreadsOfThisProcess(); threads != 1) {
        std::fprintf(stderr, "umockdev's testbed is made before the process's first thread, not beside %d\n",
                     threads);
        std::abort();
    }
    // The testbed sets UMOCKDEV_DIR once its own worker thread runs, and that thread reads the environment
    // (GLib does). A variable already present has its value replaced in place by the C library; a new one
    // would grow, and so move, the environment that thread is reading.
    ::setenv("UMOCKDEV_DIR", "", 1);
    made.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(made.testbed);
    made.root = root;
    g_free(root);
    made.endToken = platform::RemoveFolderAtEnd(made.root);
    // On a normal exit the registration is withdrawn first and the folder is then removed here.
    // The handler captures nothing, as atexit takes a plain function, and reaches the testbed
    // through its never destroyed holder. An error while removing is ignored.
    std::atexit([] {
        platform::ForgetFolderAtEnd(Testbed().endToken);
        std::error_code ignored;
        std::filesystem::remove_all(Testbed().root, ignored);
    });
}

UmockdevBridge::UmockdevBridge(std::shared_ptr<sim::SimulatedBus> bus)
    : bus_(std::move(bus)), testbed_(Testbed().testbed), root_(Testbed().root) {
    if (!testbed_)
        throw std::logic_error(
            "no umockdev testbed: UmockdevBridge::MakeTestbed makes it before the first thread");
    // Started only after the check above, so a constructor that throws leaves no thread behind.
    // The root hub is posted before any device and is therefore in place when the first one is
    // shown below it.
    thread_ = std::thread([this] { Run(); });
    Post([this] { AddRootHub(); });
    // The devices already on the bus come back from the registration and take the same path as
    // those attached later.
    for (const auto& device : bus_->AddObserver(this))
        OnUsbDeviceAttached(device);
}

UmockdevBridge::~UmockdevBridge() {
    // The order matters: first no new devices, then the posted jobs, then the end of the thread.
    // Only after the join does this thread change the testbed itself, so the two are not at it
    // together.
    bus_->RemoveObserver(this);
    Settle();
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (auto& enumeration : all_) {
        // Marked before anything is taken down, so that clients still polling wake up and learn
        // that the device is gone.
        if (enumeration->usbfs) enumeration->usbfs->MarkGone();
        if (enumeration->hidraw) enumeration->hidraw->MarkGone();
    }
    // The testbed serves the process's next bridge: it is left as this one found it.
    for (auto& enumeration : all_)
        if (!enumeration->hidden) Hide(enumeration);
    // The hub goes last, after the devices below it.
    RemoveDevice(RootHubPath());
    // Both containers share the enumerations, so the nodes end once the second has let go too.
    // Their lanes then wait for calls still running in the simulator.
    all_.clear();
    present_.clear();
}

void UmockdevBridge::Run() {
    for (;;) {
        std::function<void()> job;
        std::vector<std::shared_ptr<Enumeration>> shown;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kSweepInterval, [&] { return stopping_ || !jobs_.empty(); });
            // Leaves only with an empty queue: jobs posted before the stop are still run.
            if (stopping_ && jobs_.empty()) return;
            if (jobs_.empty()) {
                // A copy of the list keeps the enumerations alive while they are swept without the
                // mutex. Detached ones are included, because a client may close its file long
                // after the device went.
                shown = all_;
            } else {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        if (!job) {
            for (const auto& enumeration : shown) {
                // The usbfs node needs no test: it is made before an enumeration enters the list.
                enumeration->usbfs->Sweep();
                if (enumeration->hidraw) enumeration->hidraw->Sweep();
            }
            continue;
        }
        job();
        {
            std::lock_guard guard(mutex_);
            // Counted after the job has run, so Settle does not return while the last job is still
            // at work.
            ++done_;
        }
        changed_.notify_all();
    }
}

void UmockdevBridge::Post(std::function<void()> job) {
    {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
        // Raised under the same lock as the queueing, so that the count and the queue agree for
        // Settle.
        ++posted_;
    }
    changed_.notify_all();
}

bool UmockdevBridge::Settle(std::chrono::milliseconds guard) {
    std::unique_lock lock(mutex_);
    // The target is fixed at the call: with five jobs posted and three done it waits for the
    // fifth, and later ones do not prolong it. False means that the time ran out. A job on the
    // bridge's own thread must not call this, as it would wait for itself.
    const std::size_t target = posted_;
    return changed_.wait_for(lock, guard, [&] { return done_ >= target; });
}

// The name is known as soon as the device is attached, while the node appears only when the posted
// Show has run; Settle waits for that. A headset not attached at the moment gives an empty string.
std::string UmockdevBridge::UsbNode(const sim::SimulatedHeadset& headset) const {
    std::lock_guard guard(mutex_);
    for (const auto& [device, enumeration] : present_)
        if (enumeration->headset.lock().get() == &headset) return enumeration->usbNode;
    return {};
}

// Also empty for an attached headset whose layout has no HID interface.
std::string UmockdevBridge::HidrawNode(const sim::SimulatedHeadset& headset) const {
    std::lock_guard guard(mutex_);
    for (const auto& [device, enumeration] : present_)
        if (enumeration->headset.lock().get() == &headset) return enumeration->hidrawNode;
    return {};
}

// Counts the enumerations shown so far, not those present: attaching the same headset twice gives
// two.
int UmockdevBridge::Enumerations() const {
    std::lock_guard guard(mutex_);
    return enumerations_;
}

std::string UmockdevBridge::RootDirectory() const { return root_; }

// The count belongs to the present attachment and starts again from zero with the next one.
std::size_t UmockdevBridge::EmptyReaps(const sim::SimulatedHeadset& headset) const {
    std::lock_guard guard(mutex_);
    for (const auto& [device, each] : present_)
        if (each->headset.lock().get() == &headset) return each->usbfs->EmptyReaps();
    return 0;
}

std::string UmockdevBridge::InterfaceDriver(const sim::SimulatedHeadset& headset,
                                            std::uint8_t interface) const {
    // The enumeration is taken out under the bridge's mutex and asked after it is released, since
    // the node takes its own lock to answer.
    std::shared_ptr<Enumeration> enumeration;
    {
        std::lock_guard guard(mutex_);
        for (const auto& [device, each] : present_)
            if (each->headset.lock().get() == &headset) enumeration = each;
    }
    return enumeration ? enumeration->usbfs->DriverOf(interface) : std::string();
}

void UmockdevBridge::RemoveDevice(const std::string& sysPath) {
    // umockdev leaves the device's /sys/dev link behind when its "dev" attribute came from a record (with
    // its newline): the link goes too, as in the kernel, so that a later device can have the numbers.
    std::string numbers;
    // Read before the device goes, because its files go with it. Extraction stops at white space
    // and so leaves the newline out. Devices without numbers, such as interfaces, leave the string
    // empty, and no link is looked for.
    std::ifstream(root_ + "/sys" + sysPath + "/dev") >> numbers;
    umockdev_testbed_remove_device(testbed_, ("/sys" + sysPath).c_str());
    if (!numbers.empty()) ::unlink((root_ + "/sys/dev/char/" + numbers).c_str());
}

std::string UmockdevBridge::RootHubPath() const { return kRootHubPath + std::to_string(bus_->Number()); }

void UmockdevBridge::AddRootHub() {
    // The root hub every device hangs from, so that libusb finds each device's parent and port.
    const std::vector<std::uint8_t> device = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B,
                                              0x1D, 0x02, 0x00, 0x06, 0x06, 0x03, 0x02, 0x01, 0x01};
    const std::vector<std::uint8_t> configuration = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
                                                     0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                                     0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C};
    sim::DeviceLayout layout;
    layout.product = "Simulated root hub";
    const std::uint8_t bus = bus_->Number();
    const std::string text = UsbDeviceRecord(RootHubPath(), bus, 1, device, configuration, layout);
    GError* error = nullptr;
    umockdev_testbed_add_from_string(testbed_, text.c_str(), &error);
    g_clear_error(&error);
}

void UmockdevBridge::OnUsbDeviceAttached(const std::shared_ptr<kit::UsbBusDevice>& device) {
    // Only headsets get nodes; another device on the simulated bus is passed over here, and its
    // detachment finds no entry either.
    auto headset = bus_->HeadsetOf(*device);
    if (!headset) return;
    auto enumeration = std::make_shared<Enumeration>();
    enumeration->device = device;
    enumeration->headset = headset;
    enumeration->layout = headset->Layout();
    enumeration->bus = device->BusNumber();
    // The kernel's way of naming a position: ports 2 and 3 on bus 1 give "2.3" and the device name
    // "1-2.3".
    std::string ports;
    for (std::uint8_t port : device->PortNumbers()) {
        if (!ports.empty()) ports += '.';
        ports += std::to_string(port);
    }
    enumeration->sysName = std::to_string(enumeration->bus) + "-" + ports;
    enumeration->sysPath =
        std::string(kRootHubPath) + std::to_string(enumeration->bus) + "/" + enumeration->sysName;
    const sim::InterfaceLayout* hid = enumeration->layout.InterfaceWith(sim::InterfaceFunction::Hid);
    {
        // Each attachment takes fresh numbers, so a headset that comes back has another node name,
        // as after a real replug.
        std::lock_guard guard(mutex_);
        enumeration->address = nextAddress_++;
        if (hid) enumeration->hidrawIndex = Testbed().nextHidraw++;
    }
    enumeration->usbNode = "/dev/bus/usb/" + Format("%03u", enumeration->bus) + "/" +
                           Format("%03u", static_cast<unsigned>(enumeration->address));
    const std::string sysPath = enumeration->sysPath;
    // The callback keeps its own copy of the path and runs on the thread of the client's request,
    // not on the bridge's. Configuration 0 empties the attribute, which stands for an unconfigured
    // device.
    enumeration->usbfs =
        std::make_unique<UsbfsEmulation>(device, enumeration->layout, [this, sysPath](std::uint8_t value) {
            umockdev_testbed_set_attribute(testbed_, ("/sys" + sysPath).c_str(), "bConfigurationValue",
                                           value == 0 ? "" : std::to_string(value).c_str());
        });
    if (hid) {
        HidInfo info;
        info.interface = hid->number;
        // The direction bit is clear for an endpoint that carries data to the device; with several
        // of them the last is used.
        for (const auto& endpoint : hid->endpoints)
            if (!(endpoint.address & 0x80)) info.outEndpoint = endpoint.address;
        info.vendorId = enumeration->layout.vendorId;
        info.productId = enumeration->layout.productId;
        info.name = enumeration->layout.manufacturer + " " + enumeration->layout.product;
        info.physical = "usb-0000:00:14.0-" + ports + "/input" + std::to_string(hid->number);
        info.unique = enumeration->layout.serialNumber;
        info.reportDescriptor = sim::HidReportDescriptor();
        enumeration->hidraw = std::make_unique<HidrawEmulation>(device, std::move(info));
        enumeration->hidrawNode = "/dev/hidraw" + std::to_string(enumeration->hidrawIndex);
    }
    {
        std::lock_guard guard(mutex_);
        // Entered before the job is posted, so that a detachment arriving at once finds the
        // enumeration and queues its Hide behind this Show.
        present_[device.get()] = enumeration;
        all_.push_back(enumeration);
    }
    Post([this, enumeration] { Show(enumeration); });
}

void UmockdevBridge::OnUsbDeviceDetached(const std::shared_ptr<kit::UsbBusDevice>& device) {
    std::shared_ptr<Enumeration> enumeration;
    {
        std::lock_guard guard(mutex_);
        auto it = present_.find(device.get());
        // The entry leaves present_ but stays in all_: lookups no longer find it, while its open
        // files are still swept and its nodes live on.
        if (it == present_.end()) return;
        enumeration = it->second;
        present_.erase(it);
    }
    // From now on the nodes answer as for a device that is gone; the testbed follows on its thread.
    enumeration->usbfs->MarkGone();
    if (enumeration->hidraw) enumeration->hidraw->MarkGone();
    Post([this, enumeration] { Hide(enumeration); });
}

void UmockdevBridge::Show(const std::shared_ptr<Enumeration>& enumeration) {
    auto& e = *enumeration;
    // The kernel sets the configuration as it enumerates the device.
    e.device->SetConfiguration(e.layout.configurationValue, kLongWait);
    GError* error = nullptr;
    // The handler is attached before the record makes the device visible, so a client that finds
    // the device and opens its node at once gets answers.
    umockdev_testbed_attach_ioctl(testbed_, e.usbNode.c_str(), e.usbfs->Handler(), &error);
    // Also sets the pointer back to null, which GLib requires before it is passed to the next
    // call. A failed step is not reported, and the following ones are still tried.
    g_clear_error(&error);
    // What the kernel read at the enumeration: the host's own reads of it, where faults strike, come later.
    const auto session = std::dynamic_pointer_cast<sim::HeadsetSession>(e.device);
    const auto configuration =
        session ? session->SystemConfigurationDescriptor()
                : e.device->ConfigurationDescriptor(0).value_or(std::vector<std::uint8_t>{});
    std::string text =
        UsbDeviceRecord(e.sysPath, e.bus, e.address, e.device->DeviceDescriptor(), configuration, e.layout);
    umockdev_testbed_add_from_string(testbed_, text.c_str(), &error);
    g_clear_error(&error);

    for (const auto& interface : e.layout.interfaces) {
        // The kernel's name for an interface: device "1-2" with configuration 1 and interface 3
        // gives "1-2:1.3".
        const std::string path = e.sysPath + "/" + e.sysName + ":" +
                                 std::to_string(e.layout.configurationValue) + "." +
                                 std::to_string(interface.number);
        std::string record = "P: " + path + "\n";
        record += Property("SUBSYSTEM", "usb") + Property("DEVTYPE", "usb_interface");
        // The driver as bound at enumeration. The record is not rewritten when a client takes the
        // interface; the usbfs node answers for the current holder.
        if (const std::string driver = KernelDriverOf(interface); !driver.empty())
            record += Property("DRIVER", driver);
        char triple[32];
        // Decimal here but hexadecimal in the attributes below: class 0xE0 is "224" in this
        // property and "e0" in bInterfaceClass.
        std::snprintf(triple, sizeof triple, "%u/%u/%u", interface.interfaceClass, interface.subClass,
                      interface.protocol);
        record += Property("INTERFACE", triple);
        record += Attribute("bInterfaceNumber", Format("%02x", interface.number));
        record += Attribute("bAlternateSetting", " 0");
        record +=
            Attribute("bNumEndpoints", Format("%02x", static_cast<unsigned>(interface.endpoints.size())));
        record += Attribute("bInterfaceClass", Format("%02x", interface.interfaceClass));
        record += Attribute("bInterfaceSubClass", Format("%02x", interface.subClass));
        record += Attribute("bInterfaceProtocol", Format("%02x", interface.protocol));
        umockdev_testbed_add_from_string(testbed_, record.c_str(), &error);
        g_clear_error(&error);
        e.childPaths.push_back(path);

        // The rest of the loop adds the HID device and its hidraw node below this interface.
        if (interface.function != sim::InterfaceFunction::Hid || !e.hidraw) continue;
        char hidName[64];
        // Bus type, vendor, product and a running number, all in hexadecimal. The number is one
        // more than the hidraw index, so hidraw0 belongs to the instance ending in ".0001".
        std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", e.layout.vendorId, e.layout.productId,
                      static_cast<unsigned>(e.hidrawIndex + 1));
        const std::string hidPath = path + "/" + hidName;
        char hidId[48];
        std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", e.layout.vendorId, e.layout.productId);
        std::string hidRecord = "P: " + hidPath + "\n";
        hidRecord +=
            Property("SUBSYSTEM", "hid") + Property("DRIVER", "hid-generic") + Property("HID_ID", hidId);
        hidRecord += Property("HID_NAME", e.layout.manufacturer + " " + e.layout.product);
        hidRecord += Property("HID_UNIQ", e.layout.serialNumber);
        hidRecord += "H: report_descriptor=" + Hex(sim::HidReportDescriptor()) + "\n";
        umockdev_testbed_add_from_string(testbed_, hidRecord.c_str(), &error);
        g_clear_error(&error);
        e.childPaths.push_back(hidPath);

        umockdev_testbed_attach_ioctl(testbed_, e.hidrawNode.c_str(), e.hidraw->Handler(), &error);
        g_clear_error(&error);
        const std::string name = "hidraw" + std::to_string(e.hidrawIndex);
        const std::string rawPath = hidPath + "/hidraw/" + name;
        std::string rawRecord = "P: " + rawPath + "\n";
        rawRecord += "N: " + name + "\n";
        // Seen from .../hidraw/hidraw0, three steps up lead to the interface's folder, and the
        // name then leads down again to the HID device that is the node's parent.
        rawRecord += "L: device=../../../" + std::string(hidName) + "\n";
        rawRecord += Property("SUBSYSTEM", "hidraw") + Property("DEVNAME", e.hidrawNode);
        rawRecord += Property("MAJOR", "240") + Property("MINOR", std::to_string(e.hidrawIndex));
        rawRecord += Attribute("dev", "240:" + std::to_string(e.hidrawIndex));
        umockdev_testbed_add_from_string(testbed_, rawRecord.c_str(), &error);
        g_clear_error(&error);
        e.childPaths.push_back(rawPath);
        // Possible only now, as the record just added is what created the node and its pty.
        e.hidraw->AttachPty(umockdev_testbed_get_dev_fd(testbed_, e.hidrawNode.c_str()));
        if (auto headset = e.headset.lock()) {
            HidrawEmulation* node = e.hidraw.get();
            // The observer holds a plain pointer to the node, so Hide has to remove it before the
            // enumeration can go. It is registered after the pty is attached, so that no report is
            // queued without its wake-up byte.
            e.observer = headset->AddHidInputObserver(
                [node](std::span<const std::uint8_t> report) { node->Deliver(report); });
        }
    }
    {
        std::lock_guard guard(mutex_);
        e.shown = true;
        ++enumerations_;
    }
}

void UmockdevBridge::Hide(const std::shared_ptr<Enumeration>& enumeration) {
    auto& e = *enumeration;
    if (!e.shown) return;
    // Input stops first, so no report is delivered to a node being taken down. A headset that no
    // longer exists has no observer to remove.
    if (auto headset = e.headset.lock(); headset && e.observer) headset->RemoveHidInputObserver(e.observer);
    e.observer = 0;
    // Children go first, each with its removal event, as the kernel reports them.
    for (auto it = e.childPaths.rbegin(); it != e.childPaths.rend(); ++it) {
        // The event is sent while the device's folder is still in place; only then is the device
        // removed.
        umockdev_testbed_uevent(testbed_, ("/sys" + *it).c_str(), "remove");
        RemoveDevice(*it);
    }
    umockdev_testbed_uevent(testbed_, ("/sys" + e.sysPath).c_str(), "remove");
    RemoveDevice(e.sysPath);
    GError* error = nullptr;
    // The handlers are detached after the devices are gone and while the nodes still exist, so the
    // testbed does not keep one that has been destroyed.
    umockdev_testbed_detach_ioctl(testbed_, e.usbNode.c_str(), &error);
    g_clear_error(&error);
    if (e.hidraw) umockdev_testbed_detach_ioctl(testbed_, e.hidrawNode.c_str(), &error);
    g_clear_error(&error);
    std::lock_guard guard(mutex_);
    // Tells the bridge's destructor, which hides whatever is left, to pass this one over.
    e.hidden = true;
}

}  // namespace testsupport
