#include "platform/kernel/SocketUserClientTransport.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/dispatch/Jobs.h"
#include "platform/kernel/SocketWire.h"

namespace platform::kernel {

namespace {

using wire::kAbsent;
using wire::Op;

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Reset(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Fd() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

using Reachability = std::atomic<HostReachability>;

// The host that serves at `path` now, told by its socket: every host binds a socket of its own, so a
// host started afresh has another file there (the file system may give it the old one's number, never
// the old one's time of making as well). 0 when nothing serves there.
std::uint64_t HostAt(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return 0;
    std::uint64_t host = 0xCBF29CE484222325u;
    for (const auto part :
         {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_mtim.tv_sec), static_cast<std::uint64_t>(info.st_mtim.tv_nsec)})
        host = (host ^ part) * 0x100000001B3u;
    return host == 0 ? 1 : host;
}

// A connection to the host; on failure `reachability` tells whether no host is there or this user
// may not reach it.
Socket Connect(const std::string& path, Duration replyTimeout, Reachability& reachability) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Socket();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return Socket();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(replyTimeout).count();
    timeval timeout{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    if (errno == ENOENT || errno == ENOTDIR || errno == ECONNREFUSED)
        reachability = HostReachability::NotRunning;  // no socket, or a stale one nobody serves
    else if (errno == EACCES || errno == EPERM)
        reachability = HostReachability::Refused;
    else if (errno == EAGAIN || errno == ETIMEDOUT)
        reachability = HostReachability::NotAnswering;  // its queue of connections not taken is full
    return Socket();
}

std::chrono::milliseconds Milliseconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// Waits for the host's answer for at most `timeout`. A check also gives up at the program's end: whoever
// waits for it then would only hold the end.
bool WaitForAnswer(int socket, Duration timeout, bool endsWithProgram) {
    if (!endsWithProgram) return wire::WaitForInput(socket, Milliseconds(timeout));
    constexpr std::chrono::milliseconds kSlice{50};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Looked at once at least: what came before the wait began is there at once.
        const auto left =
            std::max(Milliseconds(deadline - std::chrono::steady_clock::now()), std::chrono::milliseconds(0));
        if (wire::WaitForInput(socket, std::min(left, kSlice))) return true;
        if (left.count() == 0 || platform::IsShuttingDown()) return false;
    }
}

// One request and its answer on a socket of one exchange; false when the host could not be reached,
// refused this user or did not answer in time.
bool Exchange(int socket, Duration timeout, const wire::Writer& request, std::vector<std::uint8_t>& answer,
              Reachability& reachability, bool endsWithProgram) {
    // A host that does not let this user in says so with an empty message, and one that turns the client
    // away says why; either may have come before the request could be sent.
    const bool sent = wire::SendMessage(socket, request.Data());
    if (!WaitForAnswer(socket, sent ? timeout : Duration::zero(), endsWithProgram)) {
        // It took the connection and lets the time-out pass: it runs but does not answer, and asking it
        // again would only wait as long once more. Unsent, the connection was ended without a word.
        reachability = sent ? HostReachability::NotAnswering : HostReachability::NotRunning;
        return false;
    }
    if (!wire::ReceiveMessage(socket, answer)) {
        reachability = HostReachability::NotRunning;  // ended without a word: a host that died
        return false;
    }
    if (answer.empty()) {
        reachability = HostReachability::Refused;
        return false;
    }
    if (const auto why = wire::TurnedAwayReason(answer)) {
        reachability =
            *why == wire::TurnedAway::Busy ? HostReachability::Busy : HostReachability::TooManySessions;
        return false;
    }
    reachability = HostReachability::Reachable;
    return true;
}

// The memory file the host passed, mapped here once.
class SharedRegion {
  public:
    SharedRegion(void* address, std::size_t length, int fd) : address_(address), length_(length), fd_(fd) {}
    ~SharedRegion() {
        ::munmap(address_, length_);
        ::close(fd_);
    }
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    std::uint8_t* Address() const { return static_cast<std::uint8_t*>(address_); }
    std::size_t Length() const { return length_; }
    int FileDescriptor() const { return fd_; }

  private:
    void* address_;
    std::size_t length_;
    int fd_;
};

class SocketMapping final : public MappedMemory {
  public:
    explicit SocketMapping(std::shared_ptr<const SharedRegion> region) : region_(std::move(region)) {}
    std::uint8_t* Address() const override { return region_->Address(); }
    std::size_t Length() const override { return region_->Length(); }
    int FileDescriptor() const override { return region_->FileDescriptor(); }

  private:
    std::shared_ptr<const SharedRegion> region_;
};

class SocketConnection final : public UserConnection {
  public:
    SocketConnection(Socket socket, Duration replyTimeout, bool endsWithProgram)
        : socket_(std::move(socket)),
          reader_(socket_.Fd()),
          replyTimeout_(replyTimeout),
          endsWithProgram_(endsWithProgram) {}

    IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                        std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                        std::uint32_t* scalarOutputCount, void* structureOutput,
                        std::size_t* structureOutputSize) override {
        if ((structureOutputSize && *structureOutputSize > 0 && !structureOutput) ||
            structureInput.size() > wire::kMaximumMessage / 2 ||
            (structureOutputSize && *structureOutputSize > wire::kMaximumStructureOutput))
            return kIOReturnBadArgument;
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(Op::CallMethod))
            .U32(selector)
            .U32(static_cast<std::uint32_t>(scalarInput.size()));
        for (std::uint64_t scalar : scalarInput)
            request.U64(scalar);
        request.Bytes(structureInput.data(), structureInput.size());
        request.U32(scalarOutputCount ? *scalarOutputCount : kAbsent);
        request.U32(structureOutputSize ? static_cast<std::uint32_t>(*structureOutputSize) : kAbsent);

        std::lock_guard guard(mutex_);
        std::vector<std::uint8_t> answer;
        if (!ExchangeLocked(request, answer)) return kIOReturnNotAttached;
        wire::Reader reader(answer);
        std::uint32_t result = 0;
        std::uint32_t scalarCount = 0;
        if (!reader.U32(result) || !reader.U32(scalarCount) || scalarCount > 64) return BrokenLocked();
        std::vector<std::uint64_t> scalars(scalarCount);
        for (auto& scalar : scalars)
            if (!reader.U64(scalar)) return BrokenLocked();
        std::vector<std::uint8_t> structure;
        std::uint64_t generation = 0;
        if (!reader.Bytes(structure) || !reader.U64(generation)) return BrokenLocked();
        NoteGenerationLocked(generation);
        // Never more than the caller made room for, whatever the host says.
        if (scalarOutputCount) {
            *scalarOutputCount = std::min<std::uint32_t>(*scalarOutputCount, scalarCount);
            if (scalarOutput) std::copy_n(scalars.begin(), *scalarOutputCount, scalarOutput);
        }
        if (structureOutputSize) {
            *structureOutputSize = std::min(*structureOutputSize, structure.size());
            if (*structureOutputSize > 0)
                std::memcpy(structureOutput, structure.data(), *structureOutputSize);
        }
        return static_cast<IOReturn>(result);
    }

    // The block is mapped once and handed out again for as long as the host says it is the same
    // memory: the requests of one connection cost one round trip each, not a mapping each.
    IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) override {
        if (!mapping) return kIOReturnBadArgument;
        std::lock_guard guard(mutex_);
        if (auto kept = kept_.find(memoryType);
            kept != kept_.end() && kept->second.generation == generation_) {
            *mapping = std::make_unique<SocketMapping>(kept->second.region);
            return kIOReturnSuccess;
        }
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(Op::MapMemory)).U32(memoryType);
        std::vector<std::uint8_t> answer;
        int received = -1;
        if (!ExchangeLocked(request, answer, &received)) return kIOReturnNotAttached;
        Socket fd(received);  // closed on every way out but the mapping's
        wire::Reader reader(answer);
        std::uint32_t result = 0;
        std::uint64_t length = 0;
        std::uint64_t generation = 0;
        if (!reader.U32(result) || !reader.U64(length) || !reader.U64(generation)) return BrokenLocked();
        NoteGenerationLocked(generation);
        kept_.erase(memoryType);
        if (result != kIOReturnSuccess) return static_cast<IOReturn>(result);
        if (!fd.Valid() || length == 0 || length > (1u << 24)) return kIOReturnNoMemory;
        void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Fd(), 0);
        if (address == MAP_FAILED) return kIOReturnNoMemory;
        auto region = std::make_shared<const SharedRegion>(address, length, fd.Release());
        kept_[memoryType] = Kept{region, generation};
        *mapping = std::make_unique<SocketMapping>(std::move(region));
        return kIOReturnSuccess;
    }

    IOReturn Close() override {
        std::lock_guard guard(mutex_);
        if (!socket_.Valid()) return kIOReturnBadArgument;
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(Op::Close));
        std::vector<std::uint8_t> answer;
        std::uint32_t result = kIOReturnNotAttached;
        if (ExchangeLocked(request, answer)) {
            wire::Reader reader(answer);
            if (!reader.U32(result)) result = kIOReturnNotAttached;
        }
        socket_.Reset();
        kept_.clear();
        return static_cast<IOReturn>(result);
    }

    bool HostLost() const override { return hostLost_.load(); }

  private:
    struct Kept {
        std::shared_ptr<const SharedRegion> region;
        std::uint64_t generation = 0;
    };

    // One exchange on the connection's socket. One that fails (a time-out included) ends the
    // connection: an answer that comes late must never be read as the answer to a later call.
    bool ExchangeLocked(const wire::Writer& request, std::vector<std::uint8_t>& answer, int* fd = nullptr) {
        if (socket_.Valid() && wire::SendMessage(socket_.Fd(), request.Data()) &&
            (reader_.Pending() || WaitForAnswer(socket_.Fd(), replyTimeout_, endsWithProgram_)) &&
            reader_.Receive(answer, fd))
            return true;
        BrokenLocked();
        return false;
    }
    IOReturn BrokenLocked() {
        if (socket_.Valid()) hostLost_ = true;
        socket_.Reset();
        kept_.clear();
        return kIOReturnNotAttached;
    }
    void NoteGenerationLocked(std::uint64_t generation) {
        if (generation != generation_) kept_.clear();  // mappings already handed out stay valid
        generation_ = generation;
    }

    std::mutex mutex_;
    Socket socket_;
    wire::MessageReader reader_;
    Duration replyTimeout_;
    bool endsWithProgram_;
    std::map<std::uint32_t, Kept> kept_;
    std::uint64_t generation_ = 0;
    std::atomic<bool> hostLost_{false};
};

using Token = std::array<std::uint8_t, wire::kApplicationTokenSize>;

Token NewToken() {
    Token token{};
    std::size_t filled = 0;
    while (filled < token.size()) {
        const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < token.size()) {
        std::random_device device;
        for (auto& byte : token)
            byte = static_cast<std::uint8_t>(device());
    }
    return token;
}

wire::Writer HoldRequest(std::uint32_t location, const Token& token) {
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::Hold)).U32(location).Bytes(token.data(), token.size());
    return request;
}

// The host's answer to a hold, or none when it could not be asked. The transport's own reachability is
// not touched: a host that does not know holds ends the connection without a word, as a dead one does.
std::optional<IOReturn> AskHold(int socket, const wire::Writer& request, Duration wait) {
    Reachability reachability{HostReachability::Reachable};
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket, wait, request, answer, reachability, true)) return std::nullopt;
    wire::Reader reader(answer);
    std::uint32_t result = 0;
    if (!reader.U32(result)) return std::nullopt;
    return static_cast<IOReturn>(result);
}

// The connection that keeps a port held, renewed on a thread of its own; the host lets the port go when
// it closes. A host that lost the hold (it was restarted) is asked again at the next renewal.
class SocketPortHold final : public PortHold {
  public:
    SocketPortHold(std::string path, wire::Writer request, Socket socket, Duration wait,
                   std::chrono::milliseconds renewal)
        : path_(std::move(path)),
          request_(std::move(request)),
          socket_(std::move(socket)),
          wait_(wait),
          renewal_(renewal),
          thread_([this] { Renew(); }) {}
    ~SocketPortHold() override {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void Renew() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, renewal_, [this] { return stopping_; })) {
            lock.unlock();
            if (!socket_.Valid() || AskHold(socket_.Fd(), request_, wait_) != kIOReturnSuccess) {
                Reachability ignored{HostReachability::Reachable};
                socket_ = Connect(path_, wait_, ignored);
                if (socket_.Valid() && AskHold(socket_.Fd(), request_, wait_) != kIOReturnSuccess)
                    socket_.Reset();
            }
            lock.lock();
        }
    }

    const std::string path_;
    const wire::Writer request_;
    Socket socket_;  // only the renewing thread touches it once made
    const Duration wait_;
    const std::chrono::milliseconds renewal_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::string DefaultDriverSocketPath() {
    const char* configured = std::getenv("ZYRUSBDRIVER_SOCKET");
    if (configured != nullptr && configured[0] == '/') return configured;
    return "/run/ZyrUSBDriver/ZyrUSBDriver.sock";
}

SocketUserClientTransport::SocketUserClientTransport(std::string socketPath, Duration replyTimeout,
                                                     Duration checkWait)
    : socketPath_(std::move(socketPath)),
      replyTimeout_(replyTimeout),
      checkWait_(std::min(checkWait, replyTimeout)),
      token_(NewToken()) {}

std::uint64_t SocketUserClientTransport::CurrentHost() const { return HostAt(socketPath_); }

std::shared_ptr<UserClientTransport> SocketUserClientTransport::ForCheck() {
    auto check = std::make_shared<SocketUserClientTransport>(socketPath_, checkWait_, checkWait_);
    check->endsWithProgram_ = true;
    check->token_ = token_;
    return check;
}

std::unique_ptr<PortHold> SocketUserClientTransport::HoldPort(std::uint32_t location, HoldAnswer* answer) {
    HoldAnswer said = HoldAnswer::NotHeld;
    std::unique_ptr<PortHold> hold;
    Reachability ignored{HostReachability::Reachable};
    Socket socket = Connect(socketPath_, checkWait_, ignored);
    auto request = HoldRequest(location, token_);
    const auto result = socket.Valid() ? AskHold(socket.Fd(), request, checkWait_) : std::nullopt;
    if (result == kIOReturnSuccess) {
        said = HoldAnswer::Held;
        hold = std::make_unique<SocketPortHold>(socketPath_, std::move(request), std::move(socket),
                                                checkWait_, holdRenewal_);
    } else if (result == kIOReturnHeldElsewhere) {
        said = HoldAnswer::HeldElsewhere;
    }
    if (answer) *answer = said;
    return hold;
}

IOReturn SocketUserClientTransport::GetMatchingServices(std::string_view className,
                                                        std::vector<ServiceObject>* services) {
    return LookUp(className, services, replyTimeout_);
}

IOReturn SocketUserClientTransport::CheckMatchingServices(std::string_view className,
                                                          std::vector<ServiceObject>* services) {
    return LookUp(className, services, checkWait_);
}

IOReturn SocketUserClientTransport::LookUp(std::string_view className, std::vector<ServiceObject>* services,
                                           Duration wait) {
    if (!services) return kIOReturnBadArgument;
    services->clear();
    Socket socket = Connect(socketPath_, wait, reachability_);
    if (!socket.Valid()) return kIOReturnNotAttached;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetMatchingServices)).Text(className);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), wait, request, answer, reachability_, endsWithProgram_))
        return kIOReturnNotAttached;
    wire::Reader reader(answer);
    std::uint32_t result = 0;
    std::uint32_t count = 0;
    if (!reader.U32(result) || !reader.U32(count)) return kIOReturnNotAttached;
    const std::uint64_t host = HostAt(socketPath_);
    for (std::uint32_t i = 0; i < count; ++i) {
        ServiceObject service;
        service.host = host;
        if (!reader.U64(service.entryId) || !reader.Text(service.className)) {
            services->clear();
            return kIOReturnNotAttached;
        }
        services->push_back(std::move(service));
    }
    return static_cast<IOReturn>(result);
}

std::optional<std::string> SocketUserClientTransport::GetPath(const ServiceObject& service,
                                                              std::string_view plane) {
    Socket socket = Connect(socketPath_, replyTimeout_, reachability_);
    if (!socket.Valid()) return std::nullopt;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetPath))
        .U64(service.entryId)
        .Text(service.className)
        .Text(plane);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), replyTimeout_, request, answer, reachability_, endsWithProgram_))
        return std::nullopt;
    wire::Reader reader(answer);
    std::uint8_t present = 0;
    std::string path;
    if (!reader.U8(present) || present == 0 || !reader.Text(path)) return std::nullopt;
    return path;
}

std::optional<PropertyValue> SocketUserClientTransport::GetProperty(const ServiceObject& service,
                                                                    std::string_view key) {
    Socket socket = Connect(socketPath_, replyTimeout_, reachability_);
    if (!socket.Valid()) return std::nullopt;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetProperty))
        .U64(service.entryId)
        .Text(service.className)
        .Text(key);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), replyTimeout_, request, answer, reachability_, endsWithProgram_))
        return std::nullopt;
    wire::Reader reader(answer);
    std::uint8_t present = 0;
    PropertyValue value;
    if (!reader.U8(present) || present == 0 || !reader.Property(value)) return std::nullopt;
    return value;
}

IOReturn SocketUserClientTransport::Open(const ServiceObject& service, std::uint32_t type,
                                         std::unique_ptr<UserConnection>* connection,
                                         const PropertyTable& properties) {
    if (!connection) return kIOReturnBadArgument;
    connection->reset();
    Socket socket = Connect(socketPath_, replyTimeout_, reachability_);
    if (!socket.Valid()) return kIOReturnNotAttached;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::Open)).U64(service.entryId).Text(service.className).U32(type);
    request.U32(static_cast<std::uint32_t>(properties.size()));
    for (const auto& [key, value] : properties)
        request.Text(key).Property(value);
    request.Bytes(token_.data(), token_.size());
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), replyTimeout_, request, answer, reachability_, endsWithProgram_))
        return kIOReturnNotAttached;
    wire::Reader reader(answer);
    std::uint32_t result = 0;
    if (!reader.U32(result)) return kIOReturnNotAttached;
    if (result != kIOReturnSuccess) return static_cast<IOReturn>(result);
    *connection = std::make_unique<SocketConnection>(std::move(socket), replyTimeout_, endsWithProgram_);
    return kIOReturnSuccess;
}

}  // namespace platform::kernel
