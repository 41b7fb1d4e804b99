// Fuzzes the driver host's socket as a local user meets it: the host's own loop serving a driver
// attached to a simulated headset, fed a script of steps read from the input:
//   0 a message: two bytes of length, then its body (the length header is made here; an open whose
//     service id has its lowest bit clear is sent to the driver instance there is now),
//   1 bytes written into the block the host passed: two bytes of offset, one of length, the bytes,
//   2 bytes sent as they are (length headers included or not): one byte of length, the bytes,
//   3 a new connection.
// Whatever a step sends, the host answers or hangs up, leaks no descriptor, and serves the next
// client.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/ZyrUSBDriverPersonality.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UserClientServer.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/Descriptors.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using fuzz::Check;

// The host with one headset, made once for the whole run.
class World {
  public:
    World() {
        KernelLog::Shared().SetEchoToStandardError(false);
        KernelLog::Shared().SetCapacity(64);
        char folder[] = "/tmp/socket_server_fuzz.XXXXXX";
        Check(::mkdtemp(folder) != nullptr, "a folder for the socket");
        folder_ = folder;
        bus_ = sim::SimulatedBus::Create(1);
        Replug();
        zyr::RegisterZyrUSBDriver(registry_);
        registry_.AttachBus(bus_);
        registry_.WaitQuiet(10s);
        backend_ = std::make_unique<InProcessUserClientTransport>(registry_);
        ServerLimits limits;
        limits.answerTimeout = 1s;
        server_ = std::make_unique<UserClientServer>(*backend_, SocketPath(), AccessPolicy{}, limits);
        Check(server_->Start(), "the host serves");
    }
    ~World() {
        server_.reset();
        registry_.DetachBus(bus_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string SocketPath() const { return folder_ + "/ZyrUSBDriver.sock"; }
    UserClientServer& Server() { return *server_; }

    std::uint64_t DriverId() {
        std::vector<ServiceObject> services;
        backend_->GetMatchingServices(zyr::kDriverClassName, &services);
        return services.empty() ? 0 : services.front().entryId;
    }

    // What requests did to the headset (a reset, a switch to DFU mode) ends with the input.
    void Settle() {
        registry_.WaitQuiet(10s);
        if (headset_->IsPlugged() && headset_->Mode() == sim::HeadsetMode::RunTime) return;
        bus_->Unplug(headset_);
        Replug();
        registry_.WaitQuiet(10s);
    }

  private:
    void Replug() {
        sim::HeadsetConfig config;
        config.recordLimit = 0;
        headset_ = bus_->Plug(config);
    }

    std::string folder_;
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    Registry registry_;
    std::unique_ptr<InProcessUserClientTransport> backend_;
    std::unique_ptr<UserClientServer> server_;
};

World& TheWorld() {
    static World world;
    return world;
}

int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "a client gets in");
    return fd;
}

// Says it has finished and takes what is left until the host hangs up.
void HangUp(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t rest[4096];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
}

class Script {
  public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        count = std::min(count, size_ - at_);
        std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + count);
        at_ += count;
        return bytes;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Block {
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { Reset(); }
    void Reset() {
        if (bytes) ::munmap(bytes, length);
        bytes = nullptr;
        length = 0;
    }
    std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& world = TheWorld();
    const auto descriptors = testsupport::Descriptors();
    {
        Script script(data, size);
        Block block;
        int fd = Connect(world.SocketPath());
        bool inStep = true;  // what was sent so far was whole messages: an answer or a hang-up follows each
        while (script.More()) {
            switch (script.Byte() % 4) {
                case 0: {
                    const std::size_t low = script.Byte();
                    const std::size_t length = low | (std::size_t{script.Byte()} << 8);
                    std::vector<std::uint8_t> body = script.Bytes(length);
                    if (body.size() >= 9 && body[0] == static_cast<std::uint8_t>(wire::Op::Open) &&
                        !(body[1] & 1)) {
                        const std::uint64_t id = world.DriverId();
                        for (int i = 0; i < 8; ++i)
                            body[1 + i] = static_cast<std::uint8_t>(id >> (8 * i));
                    }
                    if (!wire::SendMessage(fd, body)) {
                        HangUp(fd);
                        fd = Connect(world.SocketPath());
                        inStep = true;
                        break;
                    }
                    if (!inStep) break;
                    std::vector<std::uint8_t> answer;
                    int passed = -1;
                    if (!wire::ReceiveMessage(fd, answer, &passed)) {
                        HangUp(fd);  // the host hung up: the next steps go to a new connection
                        fd = Connect(world.SocketPath());
                        break;
                    }
                    if (passed >= 0) {
                        struct stat info {};
                        Check(::fstat(passed, &info) == 0 && info.st_size == zyr::kClientSharedBlockSize,
                              "the block is 6044 bytes");
                        void* mapped = ::mmap(nullptr, zyr::kClientSharedBlockSize, PROT_READ | PROT_WRITE,
                                              MAP_SHARED, passed, 0);
                        Check(mapped != MAP_FAILED, "the block maps");
                        Check(::ftruncate(passed, 0) != 0, "the block is sealed at its size");
                        ::close(passed);
                        block.Reset();
                        block.bytes = static_cast<std::uint8_t*>(mapped);
                        block.length = zyr::kClientSharedBlockSize;
                    }
                    break;
                }
                case 1: {
                    const std::size_t low = script.Byte();
                    const std::size_t offset = low | (std::size_t{script.Byte()} << 8);
                    const std::vector<std::uint8_t> bytes = script.Bytes(script.Byte());
                    if (block.bytes && offset < block.length && !bytes.empty())
                        std::memcpy(block.bytes + offset, bytes.data(),
                                    std::min(bytes.size(), block.length - offset));
                    break;
                }
                case 2: {
                    const std::vector<std::uint8_t> bytes = script.Bytes(script.Byte());
                    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    inStep = false;
                    break;
                }
                default:
                    HangUp(fd);
                    fd = Connect(world.SocketPath());
                    inStep = true;
                    break;
            }
        }
        HangUp(fd);
    }
    // Every session ends once its client has hung up; the host keeps nothing of it.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (world.Server().Clients() > 0) {
        Check(std::chrono::steady_clock::now() < giveUp, "every session ends");
        std::this_thread::sleep_for(50us);
    }
    world.Settle();
    // Another thread's file of a moment may still be open: only one that stays open is left behind.
    const auto until = std::chrono::steady_clock::now() + 30s;
    auto left = testsupport::OpenedSince(descriptors);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        left = testsupport::OpenedSince(descriptors);
    }
    for (const auto& each : left)
        std::fprintf(stderr, "left open: %s\n", each.c_str());
    Check(left.empty(), "no descriptor is left behind");
    return 0;
}
