// ZyrUSBDriver: the driver host. It attaches driver instances to the headsets of a USB bus and
// serves them until it is stopped. Today the bus is the simulated one (--simulate); the libusb
// backend takes its place on a real machine.

#include <grp.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/ZyrUSBDriverPersonality.h"
#include "driver/host/HostSession.h"
#include "platform/dispatch/Clock.h"
#include "platform/kernel/InProcessUserClientTransport.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/LibusbBus.h"
#include "platform/kernel/Registry.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/UserClientServer.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;

struct Options {
    int simulate = 0;
    bool usb = false;
    std::string socketPath;
    AccessPolicy access;
    bool realistic = false;
    bool quiet = false;
    bool demo = false;
    std::size_t imageSize = 300 * 1024;
    std::string logFile;
};

void Usage(std::FILE* out) {
    std::fputs(
        "usage: ZyrUSBDriver (--usb | --simulate N [--latency zero|realistic]) [--log FILE] [--quiet]\n"
        "                    [--socket PATH] [--allow-user UID]... [--allow-group GROUP]...\n"
        "                    [--demo [--image-size BYTES]]\n"
        "  --usb          attach to the headsets on this machine's USB buses (needs the right to open them)\n"
        "  --simulate N   attach to N simulated headsets on a simulated bus\n"
        "  --socket PATH  serve applications on this Unix-domain socket (default: $ZYRUSBDRIVER_SOCKET or\n"
        "                 /run/ZyrUSBDriver/ZyrUSBDriver.sock, its folder made when missing); root and the\n"
        "                 host's own user always get in\n"
        "  --allow-user   also let this user id in\n"
        "  --allow-group  also let members of this group (name or id) in; the first one owns the socket\n"
        "  --latency      how long the simulated headsets take (default: zero)\n"
        "  --log FILE     also append the kernel log to FILE\n"
        "  --quiet        keep the kernel log off standard error\n"
        "  --demo         read each headset's product string and a PS key, update its firmware with a\n"
        "                 generated image, check it arrived whole, and exit\n",
        out);
}

bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--simulate") {
            const char* n = value();
            if (!n) return false;
            options.simulate = std::atoi(n);
        } else if (arg == "--latency") {
            const char* kind = value();
            if (!kind || (std::strcmp(kind, "zero") != 0 && std::strcmp(kind, "realistic") != 0))
                return false;
            options.realistic = std::strcmp(kind, "realistic") == 0;
        } else if (arg == "--log") {
            const char* file = value();
            if (!file) return false;
            options.logFile = file;
        } else if (arg == "--image-size") {
            const char* size = value();
            if (!size) return false;
            options.imageSize = static_cast<std::size_t>(std::strtoull(size, nullptr, 10));
        } else if (arg == "--usb") {
            options.usb = true;
        } else if (arg == "--socket") {
            const char* path = value();
            if (!path || path[0] != '/') return false;
            options.socketPath = path;
        } else if (arg == "--allow-user") {
            const char* uid = value();
            if (!uid) return false;
            options.access.users.push_back(static_cast<uid_t>(std::strtoul(uid, nullptr, 10)));
        } else if (arg == "--allow-group") {
            const char* group = value();
            if (!group) return false;
            if (const ::group* entry = ::getgrnam(group)) {
                options.access.groups.push_back(entry->gr_gid);
            } else if (std::isdigit(static_cast<unsigned char>(group[0]))) {
                options.access.groups.push_back(static_cast<gid_t>(std::strtoul(group, nullptr, 10)));
            } else {
                return false;
            }
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--demo") {
            options.demo = true;
        } else {
            return false;
        }
    }
    if (options.usb) return options.simulate == 0 && !options.demo;
    return options.simulate > 0 && options.simulate <= 15;
}

// Waits (in real time, the host's only clock) until the headset is back on the bus and a driver
// instance holds its path.
bool WaitForInstance(UserClientTransport& transport, const sim::SimulatedHeadset& headset) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        zyr::host::HostSession session(transport, headset.EntryPath());
        if (headset.IsPlugged() && session.Open()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool Demo(Registry& registry, UserClientTransport& transport, sim::SimulatedHeadset& headset,
          std::size_t imageSize) {
    const std::string name = headset.PortPath();
    std::vector<std::uint8_t> image(imageSize);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 131 + headset.LocationId()) >> 3);

    {
        zyr::host::HostSession session(transport, headset.EntryPath());
        if (!session.Open()) {
            std::printf("%s: no driver instance holds %s\n", name.c_str(), headset.EntryPath().c_str());
            return false;
        }
        session.Block().size = 64;
        if (session.Send(zyr::kRequestGetProductString) == 0)
            std::printf("%s: product string \"%s\"\n", name.c_str(), session.Block().string);
        session.Block().psKey = 1;
        if (session.Send(zyr::kRequestPSRead) == 0) {
            std::printf("%s: PS key 1 =", name.c_str());
            for (int i = 0; i < session.Block().psCount; ++i)
                std::printf(" %04x", session.Block().psData[i]);
            std::printf("\n");
        }
        const auto reconfigure = session.Send(zyr::kRequestStartReconfiguring);
        std::printf("%s: reconfigure answered %u\n", name.c_str(), reconfigure.value_or(0xFFFF));
    }
    registry.WaitQuiet(10s);
    if (!WaitForInstance(transport, headset) || headset.Mode() != sim::HeadsetMode::Dfu) {
        std::printf("%s: the headset did not come back in DFU mode\n", name.c_str());
        return false;
    }

    const auto started = std::chrono::steady_clock::now();
    {
        zyr::host::HostSession session(transport, headset.EntryPath());
        if (!session.Open() || session.Send(zyr::kRequestIsInDFUMode) != 0) return false;
        std::uint16_t block = 0;
        for (std::size_t offset = 0; offset < image.size(); offset += zyr::DFU_XFER_SIZE, ++block) {
            const std::size_t count = std::min(zyr::DFU_XFER_SIZE, image.size() - offset);
            std::memcpy(session.Block().data, image.data() + offset, count);
            session.Block().size = static_cast<std::uint16_t>(count);
            session.Block().block = block;
            if (session.Send(zyr::kRequestDFUWrite) != 0) {
                std::printf("%s: block %u was refused\n", name.c_str(), block);
                return false;
            }
        }
        session.Block().size = 0;
        session.Block().block = block;
        const auto last = session.Send(zyr::kRequestDFUWrite);
        std::printf("%s: %u blocks sent, final request answered %u\n", name.c_str(), block,
                    last.value_or(0xFFFF));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: download took %.3f s\n", name.c_str(), seconds);
    std::this_thread::sleep_for(500ms);  // manifestation

    {
        zyr::host::HostSession session(transport, headset.EntryPath());
        if (!session.Open()) return false;
        const auto verify = session.Send(zyr::kRequestStartVerifying);
        std::printf("%s: verify answered %u\n", name.c_str(), verify.value_or(0xFFFF));
    }
    registry.WaitQuiet(10s);
    if (!WaitForInstance(transport, headset) || headset.Mode() != sim::HeadsetMode::RunTime) {
        std::printf("%s: the headset did not come back in run-time mode\n", name.c_str());
        return false;
    }
    const bool whole = headset.Firmware() == image;
    std::printf("%s: firmware %s\n", name.c_str(), whole ? "arrived whole" : "DIFFERS from the image sent");
    return whole;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(stderr);
        return 2;
    }
    KernelLog::Shared().SetEchoToStandardError(!options.quiet);
    if (!options.logFile.empty() && !KernelLog::Shared().OpenFile(options.logFile)) {
        std::fprintf(stderr, "ZyrUSBDriver: cannot open %s\n", options.logFile.c_str());
        return 1;
    }

    std::shared_ptr<UsbBus> bus;
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets;
    if (options.usb) {
        bus = LibusbBus::Create(zyr::IsServedDevice);
        if (!bus) {
            std::fprintf(stderr, "ZyrUSBDriver: USB is not available here\n");
            return 1;
        }
    } else {
        auto simulated = sim::SimulatedBus::Create(1);
        for (int i = 0; i < options.simulate; ++i) {
            sim::HeadsetConfig config;
            config.serialNumber = "00000000000" + std::to_string(i + 1);
            config.latencies = options.realistic ? sim::Latencies::Realistic() : sim::Latencies::Zero();
            headsets.push_back(simulated->Plug(config, {static_cast<std::uint8_t>(i + 1)}));
        }
        bus = simulated;
    }

    int status = 0;
    {
        Registry registry;
        zyr::RegisterZyrUSBDriver(registry);
        registry.AttachBus(bus);
        registry.WaitQuiet(10s);
        InProcessUserClientTransport transport(registry);

        if (options.demo) {
            for (const auto& headset : headsets)
                if (!Demo(registry, transport, *headset, options.imageSize)) status = 1;
        } else {
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGINT);
            sigaddset(&signals, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            const std::string path =
                options.socketPath.empty() ? DefaultDriverSocketPath() : options.socketPath;
            UserClientServer server(transport, path, options.access);
            if (!server.Start()) {
                std::fprintf(stderr, "ZyrUSBDriver: cannot serve on %s\n", path.c_str());
                status = 1;
            } else {
                if (options.usb) {
                    std::fprintf(stderr, "ZyrUSBDriver: serving the USB headsets on %s; stop with Ctrl-C\n",
                                 path.c_str());
                } else {
                    std::fprintf(stderr,
                                 "ZyrUSBDriver: serving %d simulated headset(s) on %s; stop with Ctrl-C\n",
                                 options.simulate, path.c_str());
                }
                int received = 0;
                sigwait(&signals, &received);
                server.Stop();
            }
        }
        registry.DetachBus(bus);
    }
    KernelLog::Shared().CloseFile();
    return status;
}
