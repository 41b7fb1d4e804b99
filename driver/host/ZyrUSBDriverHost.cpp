// ZyrUSBDriver: the driver host. It attaches driver instances to the headsets on this machine's USB
// buses and serves them to the application over a Unix-domain socket until it is stopped.

#include <cstdio>
#include <string>
#include <utility>

#include "driver/HeadsetRule.h"
#include "driver/ZyrUSBDriverPersonality.h"
#include "driver/host/DriverHost.h"
#include "driver/host/HostOptions.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/LibusbBus.h"

namespace {

using namespace platform::kernel;
using zyr::host::Taken;

void Usage(std::FILE* out) {
    std::fputs(
        "usage: ZyrUSBDriver --usb [--socket PATH] [--allow-user USER]... [--allow-group GROUP]...\n"
        "                    [--log FILE] [--headsets FILE] [--quiet | --verbose]\n"
        "  --usb               attach to the headsets on this machine's USB buses (needs the right to\n"
        "                      open them)\n",
        out);
    std::fputs(zyr::host::kSharedOptionsUsage, out);
    std::fprintf(out, "The list of further headsets is %s unless --headsets names another.\n",
                 zyr::kNamedHeadsetsPath);
}

bool Parse(zyr::host::Arguments& arguments, zyr::host::HostOptions& options) {
    bool usb = false;
    const bool parsed = zyr::host::ParseHostArguments(arguments, options, [&](const std::string& argument) {
        if (argument != "--usb") return Taken::No;
        usb = true;
        return Taken::Yes;
    });
    return parsed && (usb || arguments.Fail("--usb is missing"));
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t stop = zyr::host::PrepareHostProcess();
    zyr::host::Arguments arguments(argc, argv);
    zyr::host::HostOptions options;
    // The packaged unit gives no list: the host reads the one the package installs.
    options.namedHeadsetsPath = zyr::kNamedHeadsetsPath;
    if (!Parse(arguments, options)) {
        std::fprintf(stderr, "ZyrUSBDriver: %s\n", arguments.Error().c_str());
        Usage(stderr);
        return 2;
    }
    if (!zyr::host::SetUpHostLog(options, "ZyrUSBDriver")) return 1;

    zyr::host::TakeNamedHeadsets(options);

    // Nothing of a device that is not a headset is opened.
    auto bus = LibusbBus::Create(zyr::IsHeadset);
    if (!bus) {
        IOLogAt(LogLevel::Error, "ZyrUSBDriver: USB is not available here\n");
        return 1;
    }
    int status = 0;
    {
        zyr::host::DriverHost host(bus);
        status = host.Serve(options, stop, "the USB headsets");
    }
    KernelLog::Shared().CloseFile();
    return status;
}
