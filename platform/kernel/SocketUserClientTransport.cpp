#include "platform/kernel/SocketUserClientTransport.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/SocketWire.h"

namespace platform::kernel {

namespace {

using wire::Op;

constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

// No answer of the host takes longer than the slowest driver request (a DFU step waits for the
// headset), so a silent host is given up on after this.
constexpr int kReplySeconds = 180;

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
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

Socket Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Socket();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return Socket();
    timeval timeout{kReplySeconds, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
    return socket;
}

// One request and its answer on `socket`; false when the host could not be reached or answered garbage.
bool Exchange(int socket, const wire::Writer& request, std::vector<std::uint8_t>& answer, int* fd = nullptr) {
    return wire::SendMessage(socket, request.Data()) && wire::ReceiveMessage(socket, answer, fd);
}

class SocketMapping final : public MappedMemory {
  public:
    SocketMapping(void* address, std::size_t length, int fd) : address_(address), length_(length), fd_(fd) {}
    ~SocketMapping() override {
        ::munmap(address_, length_);
        ::close(fd_);
    }
    std::uint8_t* Address() const override { return static_cast<std::uint8_t*>(address_); }
    std::size_t Length() const override { return length_; }
    int FileDescriptor() const override { return fd_; }

  private:
    void* address_;
    std::size_t length_;
    int fd_;
};

class SocketConnection final : public UserConnection {
  public:
    explicit SocketConnection(Socket socket) : socket_(std::move(socket)) {}

    IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                        std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                        std::uint32_t* scalarOutputCount, void* structureOutput,
                        std::size_t* structureOutputSize) override {
        if ((structureOutputSize && *structureOutputSize > 0 && !structureOutput) ||
            structureInput.size() > wire::kMaximumMessage / 2 ||
            (structureOutputSize && *structureOutputSize > wire::kMaximumMessage / 2))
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
        if (!socket_.Valid() || !Exchange(socket_.Fd(), request, answer)) return kIOReturnNotAttached;
        wire::Reader reader(answer);
        std::uint32_t result = 0;
        std::uint32_t scalarCount = 0;
        if (!reader.U32(result) || !reader.U32(scalarCount)) return kIOReturnNotAttached;
        std::vector<std::uint64_t> scalars(std::min<std::uint32_t>(scalarCount, 64));
        if (scalarCount > scalars.size()) return kIOReturnNotAttached;
        for (auto& scalar : scalars)
            if (!reader.U64(scalar)) return kIOReturnNotAttached;
        std::vector<std::uint8_t> structure;
        if (!reader.Bytes(structure)) return kIOReturnNotAttached;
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

    IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) override {
        if (!mapping) return kIOReturnBadArgument;
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(Op::MapMemory)).U32(memoryType);
        std::lock_guard guard(mutex_);
        std::vector<std::uint8_t> answer;
        int fd = -1;
        if (!socket_.Valid() || !Exchange(socket_.Fd(), request, answer, &fd)) return kIOReturnNotAttached;
        wire::Reader reader(answer);
        std::uint32_t result = 0;
        std::uint64_t length = 0;
        if (!reader.U32(result) || !reader.U64(length)) {
            if (fd >= 0) ::close(fd);
            return kIOReturnNotAttached;
        }
        if (result != kIOReturnSuccess) {
            if (fd >= 0) ::close(fd);
            return static_cast<IOReturn>(result);
        }
        if (fd < 0 || length == 0 || length > (1u << 24)) {
            if (fd >= 0) ::close(fd);
            return kIOReturnNoMemory;
        }
        void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED) {
            ::close(fd);
            return kIOReturnNoMemory;
        }
        *mapping = std::make_unique<SocketMapping>(address, length, fd);
        return kIOReturnSuccess;
    }

    IOReturn Close() override {
        std::lock_guard guard(mutex_);
        if (!socket_.Valid()) return kIOReturnBadArgument;
        wire::Writer request;
        request.U8(static_cast<std::uint8_t>(Op::Close));
        std::vector<std::uint8_t> answer;
        std::uint32_t result = kIOReturnNotAttached;
        if (Exchange(socket_.Fd(), request, answer)) {
            wire::Reader reader(answer);
            if (!reader.U32(result)) result = kIOReturnNotAttached;
        }
        socket_.Reset();
        return static_cast<IOReturn>(result);
    }

  private:
    std::mutex mutex_;
    Socket socket_;
};

}  // namespace

std::string DefaultDriverSocketPath() {
    const char* configured = std::getenv("ZYRUSBDRIVER_SOCKET");
    if (configured != nullptr && configured[0] == '/') return configured;
    return "/run/ZyrUSBDriver/ZyrUSBDriver.sock";
}

SocketUserClientTransport::SocketUserClientTransport(std::string socketPath)
    : socketPath_(std::move(socketPath)) {}

IOReturn SocketUserClientTransport::GetMatchingServices(std::string_view className,
                                                        std::vector<ServiceObject>* services) {
    if (!services) return kIOReturnBadArgument;
    services->clear();
    Socket socket = Connect(socketPath_);
    if (!socket.Valid()) return kIOReturnNotAttached;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetMatchingServices)).Text(className);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), request, answer)) return kIOReturnNotAttached;
    wire::Reader reader(answer);
    std::uint32_t result = 0;
    std::uint32_t count = 0;
    if (!reader.U32(result) || !reader.U32(count)) return kIOReturnNotAttached;
    for (std::uint32_t i = 0; i < count; ++i) {
        ServiceObject service;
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
    Socket socket = Connect(socketPath_);
    if (!socket.Valid()) return std::nullopt;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetPath))
        .U64(service.entryId)
        .Text(service.className)
        .Text(plane);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), request, answer)) return std::nullopt;
    wire::Reader reader(answer);
    std::uint8_t present = 0;
    std::string path;
    if (!reader.U8(present) || present == 0 || !reader.Text(path)) return std::nullopt;
    return path;
}

std::optional<PropertyValue> SocketUserClientTransport::GetProperty(const ServiceObject& service,
                                                                    std::string_view key) {
    Socket socket = Connect(socketPath_);
    if (!socket.Valid()) return std::nullopt;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::GetProperty))
        .U64(service.entryId)
        .Text(service.className)
        .Text(key);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), request, answer)) return std::nullopt;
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
    Socket socket = Connect(socketPath_);
    if (!socket.Valid()) return kIOReturnNotAttached;
    wire::Writer request;
    request.U8(static_cast<std::uint8_t>(Op::Open)).U64(service.entryId).Text(service.className).U32(type);
    request.U32(static_cast<std::uint32_t>(properties.size()));
    for (const auto& [key, value] : properties)
        request.Text(key).Property(value);
    std::vector<std::uint8_t> answer;
    if (!Exchange(socket.Fd(), request, answer)) return kIOReturnNotAttached;
    wire::Reader reader(answer);
    std::uint32_t result = 0;
    if (!reader.U32(result)) return kIOReturnNotAttached;
    if (result != kIOReturnSuccess) return static_cast<IOReturn>(result);
    *connection = std::make_unique<SocketConnection>(std::move(socket));
    return kIOReturnSuccess;
}

}  // namespace platform::kernel
