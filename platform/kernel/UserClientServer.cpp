#include "platform/kernel/UserClientServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/SocketWire.h"

namespace platform::kernel {

namespace {

using wire::Op;

constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

std::vector<gid_t> SupplementaryGroupsOf(pid_t pid) {
    std::vector<gid_t> groups;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream numbers(line.substr(7));
        long group = 0;
        while (numbers >> group)
            groups.push_back(static_cast<gid_t>(group));
    }
    return groups;
}

void Reply(int socket, const wire::Writer& answer, int fd = -1) {
    wire::SendMessage(socket, answer.Data(), fd);
}

}  // namespace

UserClientServer::UserClientServer(UserClientTransport& backend, std::string socketPath, AccessPolicy policy)
    : backend_(backend), socketPath_(std::move(socketPath)), policy_(std::move(policy)) {}

UserClientServer::~UserClientServer() { Stop(); }

bool UserClientServer::IsAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& supplementaryGroups) const {
    if (uid == 0 || uid == ::geteuid()) return true;
    if (std::find(policy_.users.begin(), policy_.users.end(), uid) != policy_.users.end()) return true;
    for (gid_t group : policy_.groups) {
        if (group == gid) return true;
        if (std::find(supplementaryGroups.begin(), supplementaryGroups.end(), group) !=
            supplementaryGroups.end())
            return true;
    }
    return false;
}

bool UserClientServer::Start() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    ::unlink(socketPath_.c_str());  // a socket left by a host that died
    // Created without any access for others, then opened to the group: no moment of a wider mode.
    const mode_t previous = ::umask(0177);
    const bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::chmod(socketPath_.c_str(), 0660) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void UserClientServer::Stop() {
    if (listener_ < 0) return;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    ::unlink(socketPath_.c_str());
    std::unique_lock lock(mutex_);
    for (int socket : openSockets_)
        ::shutdown(socket, SHUT_RDWR);
    sessionsDone_.wait(lock, [this] { return sessions_ == 0; });
}

void UserClientServer::AcceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 200) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            !IsAllowed(peer.uid, peer.gid, SupplementaryGroupsOf(peer.pid))) {
            IOLog("ZyrUSBDriver :: AcceptLoop(): refused a client of user %u\n",
                  static_cast<unsigned>(peer.uid));
            ::close(socket);
            continue;
        }
        std::lock_guard guard(mutex_);
        openSockets_.push_back(socket);
        ++sessions_;
        std::thread([this, socket] { Serve(socket); }).detach();
    }
}

void UserClientServer::Serve(int socket) {
    std::unique_ptr<UserConnection> connection;
    std::vector<std::uint8_t> request;
    while (wire::ReceiveMessage(socket, request)) {
        wire::Reader reader(request);
        std::uint8_t op = 0;
        if (!reader.U8(op)) break;
        wire::Writer answer;
        bool keepOpen = false;
        switch (static_cast<Op>(op)) {
            case Op::GetMatchingServices: {
                std::string className;
                if (connection || !reader.Text(className)) break;
                std::vector<ServiceObject> services;
                const IOReturn result = backend_.GetMatchingServices(className, &services);
                answer.U32(static_cast<std::uint32_t>(result))
                    .U32(static_cast<std::uint32_t>(services.size()));
                for (const auto& service : services)
                    answer.U64(service.entryId).Text(service.className);
                Reply(socket, answer);
                break;
            }
            case Op::GetPath: {
                ServiceObject service;
                std::string plane;
                if (connection || !reader.U64(service.entryId) || !reader.Text(service.className) ||
                    !reader.Text(plane))
                    break;
                auto path = backend_.GetPath(service, plane);
                answer.U8(path ? 1 : 0);
                if (path) answer.Text(*path);
                Reply(socket, answer);
                break;
            }
            case Op::GetProperty: {
                ServiceObject service;
                std::string key;
                if (connection || !reader.U64(service.entryId) || !reader.Text(service.className) ||
                    !reader.Text(key))
                    break;
                auto value = backend_.GetProperty(service, key);
                answer.U8(value ? 1 : 0);
                if (value) answer.Property(*value);
                Reply(socket, answer);
                break;
            }
            case Op::Open: {
                ServiceObject service;
                std::uint32_t type = 0;
                std::uint32_t count = 0;
                if (connection || !reader.U64(service.entryId) || !reader.Text(service.className) ||
                    !reader.U32(type) || !reader.U32(count) || count > 64)
                    break;
                PropertyTable properties;
                bool complete = true;
                for (std::uint32_t i = 0; i < count && complete; ++i) {
                    std::string key;
                    PropertyValue value;
                    complete = reader.Text(key) && reader.Property(value);
                    if (complete) properties.emplace(std::move(key), std::move(value));
                }
                if (!complete) break;
                const IOReturn result = backend_.Open(service, type, &connection, properties);
                answer.U32(static_cast<std::uint32_t>(result));
                Reply(socket, answer);
                keepOpen = result == kIOReturnSuccess;
                break;
            }
            case Op::CallMethod: {
                std::uint32_t selector = 0;
                std::uint32_t scalarCount = 0;
                if (!connection || !reader.U32(selector) || !reader.U32(scalarCount) || scalarCount > 64)
                    break;
                std::vector<std::uint64_t> scalars(scalarCount);
                bool complete = true;
                for (auto& scalar : scalars)
                    complete = complete && reader.U64(scalar);
                std::vector<std::uint8_t> structure;
                std::uint32_t scalarCapacity = 0;
                std::uint32_t structureCapacity = 0;
                if (!complete || !reader.Bytes(structure) || !reader.U32(scalarCapacity) ||
                    !reader.U32(structureCapacity))
                    break;
                if (scalarCapacity != kAbsent) scalarCapacity = std::min<std::uint32_t>(scalarCapacity, 64);
                if (structureCapacity != kAbsent)
                    structureCapacity = std::min<std::uint32_t>(structureCapacity, wire::kMaximumMessage / 2);
                std::vector<std::uint64_t> scalarsOut(scalarCapacity == kAbsent ? 0 : scalarCapacity);
                std::vector<std::uint8_t> structureOut(structureCapacity == kAbsent ? 0 : structureCapacity);
                std::uint32_t scalarsOutCount = static_cast<std::uint32_t>(scalarsOut.size());
                std::size_t structureOutSize = structureOut.size();
                const IOReturn result = connection->CallMethod(
                    selector, scalars, structure, scalarsOut.data(),
                    scalarCapacity == kAbsent ? nullptr : &scalarsOutCount, structureOut.data(),
                    structureCapacity == kAbsent ? nullptr : &structureOutSize);
                if (scalarCapacity == kAbsent) scalarsOutCount = 0;
                if (structureCapacity == kAbsent) structureOutSize = 0;
                answer.U32(static_cast<std::uint32_t>(result)).U32(scalarsOutCount);
                for (std::uint32_t i = 0; i < scalarsOutCount; ++i)
                    answer.U64(scalarsOut[i]);
                answer.Bytes(structureOut.data(), structureOutSize);
                Reply(socket, answer);
                keepOpen = true;
                break;
            }
            case Op::MapMemory: {
                std::uint32_t type = 0;
                if (!connection || !reader.U32(type)) break;
                std::unique_ptr<MappedMemory> mapping;
                IOReturn result = connection->MapMemory(type, &mapping);
                const int fd = mapping ? mapping->FileDescriptor() : -1;
                if (result == kIOReturnSuccess && fd < 0) result = kIOReturnNoMemory;
                answer.U32(static_cast<std::uint32_t>(result)).U64(mapping ? mapping->Length() : 0);
                Reply(socket, answer, result == kIOReturnSuccess ? fd : -1);
                keepOpen = true;
                break;
            }
            case Op::Close: {
                if (!connection) break;
                const IOReturn result = connection->Close();
                connection.reset();
                answer.U32(static_cast<std::uint32_t>(result));
                Reply(socket, answer);
                break;
            }
        }
        if (!keepOpen) break;
    }
    // A client that went away without closing has died: dropping the connection tells its user client.
    connection.reset();
    std::lock_guard guard(mutex_);
    openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), socket), openSockets_.end());
    ::close(socket);
    --sessions_;
    sessionsDone_.notify_all();  // under the lock: Stop may destroy the server once it sees zero
}

}  // namespace platform::kernel
