// ZyrUSBDriverSim: the driver host on a simulated bus, for tests, benchmarks and demos; never shipped.
// It serves simulated headsets on the socket exactly as ZyrUSBDriver serves real ones, or, with --demo,
// updates each of them once through the driver and exits.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/host/DriverHost.h"
#include "driver/host/HostOptions.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/simhost/HostSession.h"

namespace {

using namespace platform::kernel;
using namespace std::chrono_literals;
using zyr::host::Taken;

// The usage text and the error message in Parse spell this limit out as 15, so change them
// together.
constexpr unsigned long long kMostHeadsets = 15;
// This is 16777216 bytes, the number the --image-size error message spells out.
constexpr unsigned long long kLargestImage = 16u << 20;

struct Options {
    zyr::host::HostOptions host;
    // Zero means --simulate was not given: Parse refuses an explicit 0, so the check after parsing
    // can tell the two apart.
    unsigned headsets = 0;
    bool realistic = false;
    bool demo = false;
    // 300 * 1024 is the 307200 that the usage text names as the default. Only the demo reads it.
    std::size_t imageSize = 300 * 1024;
};

void Usage(std::FILE* out) {
    std::fputs(
        "usage: ZyrUSBDriverSim --simulate N [--latency zero|realistic] [--demo [--image-size BYTES]]\n"
        "                       [--socket PATH] [--allow-user USER]... [--allow-group GROUP]...\n"
        "                       [--log FILE] [--headsets FILE] [--quiet | --verbose]\n"
        "  --simulate N        attach to N (1 to 15) simulated headsets on a simulated bus\n"
        "  --latency           how long the simulated headsets take (default: zero)\n"
        "  --demo              read each headset's product string and a PS key, update its firmware with\n"
        "                      a generated image, check it arrived whole, and exit\n"
        "  --image-size BYTES  the size of that image (default: 307200)\n",
        out);
    std::fputs(zyr::host::kSharedOptionsUsage, out);
    std::fputs("No further headsets are named unless --headsets names a list.\n", out);
}

// Hands the shared parser a callback for this program's own options. Taken::No marks an argument
// as not one of them, and Taken::Failed follows either a missing value or a message left with
// arguments.Fail, which main prints through arguments.Error().
bool Parse(zyr::host::Arguments& arguments, Options& options) {
    const auto own = [&](const std::string& argument) {
        if (argument == "--simulate") {
            const auto value = arguments.ValueOf(argument);
            if (!value) return Taken::Failed;
            const auto count = zyr::host::ParseNumber(*value, kMostHeadsets);
            // Zero is a number within the limit, so it needs its own test beside the one for text
            // that did not parse.
            if (!count || *count == 0) {
                arguments.Fail("--simulate takes 1 to 15 headsets, not \"" + *value + "\"");
                return Taken::Failed;
            }
            options.headsets = static_cast<unsigned>(*count);
        } else if (argument == "--latency") {
            const auto kind = arguments.ValueOf(argument);
            if (!kind) return Taken::Failed;
            if (*kind != "zero" && *kind != "realistic") {
                arguments.Fail("--latency is zero or realistic, not \"" + *kind + "\"");
                return Taken::Failed;
            }
            options.realistic = *kind == "realistic";
        } else if (argument == "--image-size") {
            const auto value = arguments.ValueOf(argument);
            if (!value) return Taken::Failed;
            const auto size = zyr::host::ParseNumber(*value, kLargestImage);
            if (!size || *size == 0) {
                arguments.Fail("--image-size takes 1 to 16777216 bytes, not \"" + *value + "\"");
                return Taken::Failed;
            }
            options.imageSize = static_cast<std::size_t>(*size);
        } else if (argument == "--demo") {
            options.demo = true;
        } else {
            return Taken::No;
        }
        return Taken::Yes;
    };
    // The headset count is checked only after the whole command line is read, because --simulate
    // may stand anywhere in it.
    return zyr::host::ParseHostArguments(arguments, options.host, own) &&
           (options.headsets > 0 || arguments.Fail("--simulate is missing"));
}

// Waits (in real time, the host's only clock) until the headset is back on the bus and a driver
// instance holds its path.
bool WaitForInstance(UserClientTransport& transport, const sim::SimulatedHeadset& headset) {
    // With 200 tries and a 50 ms pause after each failed one, the pauses alone add up to 10 s
    // before this gives up.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // A fresh session for each try looks the services up again, and its destructor closes it
        // before the pause or the return. The caller therefore has to open a session of its own
        // afterwards.
        simhost::HostSession session(transport, headset.EntryPath());
        if (headset.IsPlugged() && session.Open()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Takes one headset through a whole update: read from it, switch it to DFU mode, download the
// image, start verifying, then compare the firmware it holds with what was sent. Each stage has
// its own session, closed by the end of its scope before the wait for the headset to return, since
// the driver instance is looked up anew after each mode change. Any stage that fails returns false
// at once, except the two reads, which merely print nothing.
bool Demo(Registry& registry, UserClientTransport& transport, sim::SimulatedHeadset& headset,
          std::size_t imageSize) {
    const std::string name = headset.PortPath();
    std::vector<std::uint8_t> image(imageSize);
    // The pattern depends on both the offset and the headset's location. The sum is shifted before
    // it is cut to a byte, so bits 3 to 10 of it are what remains: a sum of 131 gives 16.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i * 131 + headset.LocationId()) >> 3);

    {
        simhost::HostSession session(transport, headset.EntryPath());
        if (!session.Open()) {
            std::printf("%s: no driver instance holds %s\n", name.c_str(), headset.EntryPath().c_str());
            return false;
        }
        // Inputs go into the shared block before Send, and the answers are read from the same
        // block after it, so each request's fields must be set and its results used before the
        // next request.
        session.Block().size = 64;
        // Comparing the optional with 0 is false when it is empty, so a failed call and a refusal
        // both skip the printing.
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
        // 65535 is printed when the call itself failed. The answer is only reported: the mode
        // check below decides whether the demo goes on.
        std::printf("%s: reconfigure answered %u\n", name.c_str(), reconfigure.value_or(0xFFFF));
    }
    registry.WaitQuiet(10s);
    // The wait comes first in the condition, so the mode is read only once the headset is plugged
    // in and an instance answers for it.
    if (!WaitForInstance(transport, headset) || headset.Mode() != sim::HeadsetMode::Dfu) {
        std::printf("%s: the headset did not come back in DFU mode\n", name.c_str());
        return false;
    }

    // The time measured covers opening the session and the mode request as well as the blocks and
    // the final empty request.
    const auto started = std::chrono::steady_clock::now();
    {
        simhost::HostSession session(transport, headset.EntryPath());
        // An empty optional differs from 0, so a failed call ends the demo here just as a refusal
        // does.
        if (!session.Open() || session.Send(zyr::kRequestIsInDFUMode) != 0) return false;
        std::uint16_t block = 0;
        // Block numbers count up from 0 and only the last block may be short. An image of two and
        // a half transfers goes out as blocks 0, 1 and 2, the last half full, and leaves block at
        // 3.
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
        // A DFU download ends with a zero-length request. It takes the next block number, which is
        // also the count of data blocks printed below.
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
        simhost::HostSession session(transport, headset.EntryPath());
        if (!session.Open()) return false;
        const auto verify = session.Send(zyr::kRequestStartVerifying);
        std::printf("%s: verify answered %u\n", name.c_str(), verify.value_or(0xFFFF));
    }
    registry.WaitQuiet(10s);
    if (!WaitForInstance(transport, headset) || headset.Mode() != sim::HeadsetMode::RunTime) {
        std::printf("%s: the headset did not come back in run-time mode\n", name.c_str());
        return false;
    }
    // The comparison covers length as well as content, so a missing tail counts as a difference.
    const bool whole = headset.Firmware() == image;
    std::printf("%s: firmware %s\n", name.c_str(), whole ? "arrived whole" : "DIFFERS from the image sent");
    return whole;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = zyr::host::PrepareHostProcess();
    zyr::host::Arguments arguments(argc, argv);
    Options options;
    // A bad command line exits with 2, while a log that cannot be set up, or a failed demo, exits
    // with 1.
    if (!Parse(arguments, options)) {
        std::fprintf(stderr, "ZyrUSBDriverSim: %s\n", arguments.Error().c_str());
        Usage(stderr);
        return 2;
    }
    if (!zyr::host::SetUpHostLog(options.host, "ZyrUSBDriverSim")) return 1;
    zyr::host::TakeNamedHeadsets(options.host);

    auto bus = sim::SimulatedBus::Create(1);
    // Kept beside the bus so that the demo can look at a headset's mode and firmware directly, not
    // only through the driver.
    std::vector<std::shared_ptr<sim::SimulatedHeadset>> headsets;
    for (unsigned i = 0; i < options.headsets; ++i) {
        sim::HeadsetConfig config;
        config.serialNumber = "00000000000" + std::to_string(i + 1);
        config.latencies = options.realistic ? sim::Latencies::Realistic() : sim::Latencies::Zero();
        // Ports are numbered from 1, so the first headset sits at port 1 and the fifteenth at port
        // 15.
        headsets.push_back(bus->Plug(config, {static_cast<std::uint8_t>(i + 1)}));
    }
    int status = 0;
    {
        // The host lives only in this block, so it is destroyed before the log file is closed
        // below.
        zyr::host::DriverHost host(bus);
        if (options.demo) {
            // A failure sets the status but does not stop the loop, so the remaining headsets
            // still get their update.
            for (const auto& headset : headsets)
                if (!Demo(host.Registry(), host.Transport(), *headset, options.imageSize)) status = 1;
        } else {
            status =
                host.Serve(options.host, stop, std::to_string(options.headsets) + " simulated headset(s)");
        }
    }
    KernelLog::Shared().CloseFile();
    return status;
}
