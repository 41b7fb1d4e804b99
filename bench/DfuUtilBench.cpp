// Our DFU download against dfu-util's, on the same simulated headset with a full-speed headset's
// latencies, both through the real USB stack (libusb over usbfs, served by the umockdev bridge): a
// 1 MiB image, as the application sends it through the driver host (`ZyrUSBDriver --usb`), and as
// `dfu-util -D` sends it. Prints both times and ours over dfu-util's (the goal is at most 1.0).
//
// Both are timed alike: from the moment the program is started (the driver host for ours, dfu-util
// for theirs, each spawned the same way, under the same preload) to the moment the chip has the image
// in flash at the end of its manifestation. Ours holds the host's start-up, its attachment to the
// headset, the application's connection to it and the download; dfu-util's its start-up, finding,
// opening and claiming the device and the download. The chip is manifestation-tolerant, so that
// dfu-util ends without an error. The steps' fixed waits of ours are set to zero: they are pacing for
// the progress bar, not protocol.
//
// Runs itself under umockdev-wrapper when started without it.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "native/DFULoader.h"
#include "native/DriverConnection.h"
#include "platform/kernel/KernelLog.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/UmockdevBridge.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadSize = 1024 * 1024;

std::vector<std::uint8_t> Payload() {
    std::vector<std::uint8_t> bytes(kPayloadSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
    return bytes;
}

// Looks often: what each host waits for here is part of its time.
bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds guard) {
    const auto giveUp = Clock::now() + guard;
    while (!condition()) {
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(250us);
    }
    return true;
}

// Notes the moment the chip ends a manifestation, the image then in flash, whichever host sent it.
class FlashWatch {
  public:
    explicit FlashWatch(const sim::SimulatedHeadset& headset)
        : headset_(headset), before_(headset.ManifestedDownloads()), thread_([this] { Watch(); }) {}
    ~FlashWatch() {
        stop_ = true;
        thread_.join();
    }
    FlashWatch(const FlashWatch&) = delete;
    FlashWatch& operator=(const FlashWatch&) = delete;

    // Whether the image went into flash within `guard`, and when.
    bool Wait(std::chrono::seconds guard, Clock::time_point& at) {
        if (!WaitFor([&] { return done_.load(); }, guard)) return false;
        at = at_;
        return true;
    }

  private:
    void Watch() {
        while (!stop_) {
            if (headset_.ManifestedDownloads() != before_) {
                at_ = Clock::now();
                done_ = true;
                return;
            }
            std::this_thread::sleep_for(250us);
        }
    }

    const sim::SimulatedHeadset& headset_;
    const int before_;
    Clock::time_point at_{};
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A simulated bus shown to the real stack, with one headset in DFU mode, in a folder of its own.
class Rig {
  public:
    Rig() {
        char pattern[] = "/tmp/corvane-dfu-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern) ? pattern : "/tmp";
        bus_ = sim::SimulatedBus::Create(1);
        bridge_ = std::make_unique<testsupport::UmockdevBridge>(bus_);
        sim::HeadsetConfig config;
        config.mode = sim::HeadsetMode::Dfu;
        config.manifestationTolerant = true;
        config.latencies = sim::Latencies::Realistic();
        headset_ = bus_->Plug(config, {2});
        bridge_->Settle();
    }
    ~Rig() {
        bridge_.reset();
        bus_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const std::string& Folder() const { return folder_; }
    sim::SimulatedHeadset& Headset() { return *headset_; }

  private:
    std::string folder_;
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::unique_ptr<testsupport::UmockdevBridge> bridge_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
};

double oursSeconds = 0;
double dfuUtilSeconds = 0;

// The DFU requests the chip saw per block: the protocol's share of the time, free of the machine's noise.
void CountRequests(benchmark::State& state, const sim::SimulatedHeadset& headset) {
    const double blocks = static_cast<double>((kPayloadSize + 1022) / 1023);
    for (const auto operation :
         {sim::Operation::DfuDnload, sim::Operation::DfuGetStatus, sim::Operation::DfuClrStatus,
          sim::Operation::DfuGetState, sim::Operation::DfuAbort})
        state.counters[std::string(sim::OperationName(operation)) + "_per_block"] =
            static_cast<double>(headset.CountRequests(operation)) / blocks;
}

void BM_OurDownload(benchmark::State& state) {
    const auto payload = Payload();
    const auto file = testsupport::WithDfuSuffix(payload, 0x0A12, 0xFFFF);
    DFULoader::SetPacing({0ms, 0ms, 0ms, 0ms, 0ms});
    for (auto _ : state) {
        Rig rig;
        const std::string path = rig.Headset().EntryPath();
        FlashWatch flash(rig.Headset());
        const auto started = Clock::now();
        testsupport::DriverHostProcess host(ZYRUSBDRIVER_PROGRAM, rig.Folder());
        struct stat info {};
        if (!WaitFor([&] { return !host.Running() || ::stat(host.SocketPath().c_str(), &info) == 0; }, 10s) ||
            !host.Running()) {
            state.SkipWithError("the driver host did not start");
            return;
        }
        const auto serving = Clock::now();
        DriverConnection::SetTransport(
            std::make_shared<platform::kernel::SocketUserClientTransport>(host.SocketPath()));
        if (!WaitFor([&] { return DFULoader::IsDeviceConnected(path); }, 15s)) {
            DriverConnection::SetTransport(nullptr);
            state.SkipWithError("the driver host did not attach");
            return;
        }
        const auto attached = Clock::now();
        const std::int32_t rc = DFULoader::StartDownloadingFunc(path, file, false);
        const auto answered = Clock::now();
        // The download may answer while the chip still manifests, or after.
        Clock::time_point flashed{};
        const bool inFlash = rc == 0 && flash.Wait(10s, flashed);
        DriverConnection::SetTransport(nullptr);
        if (!inFlash || rig.Headset().Firmware() != payload) {
            std::fprintf(stderr, "download answered %d, received %s, flash %s, DFU state %u\n", rc,
                         rig.Headset().ReceivedImage() == payload ? "whole" : "not whole",
                         rig.Headset().Firmware() == payload ? "written" : "not written",
                         rig.Headset().DfuState());
            state.SkipWithError("the image did not arrive whole");
            return;
        }
        oursSeconds = std::chrono::duration<double>(flashed - started).count();
        state.SetIterationTime(oursSeconds);
        state.counters["host_serving_ms"] = Milliseconds(serving - started);
        state.counters["host_attached_ms"] = Milliseconds(attached - started);
        state.counters["answer_after_flash_ms"] = Milliseconds(answered - flashed);
        CountRequests(state, rig.Headset());
    }
    state.counters["blocks"] = static_cast<double>((kPayloadSize + 1022) / 1023);
    state.counters["ms_per_block"] = oursSeconds * 1000 / ((kPayloadSize + 1022) / 1023);
}

void BM_DfuUtilDownload(benchmark::State& state) {
    const auto payload = Payload();
    const auto file = testsupport::WithDfuSuffix(payload, 0x0A12, 0xFFFF);
    for (auto _ : state) {
        Rig rig;
        const std::string path = rig.Folder() + "/image.dfu";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        FlashWatch flash(rig.Headset());
        const auto started = Clock::now();
        const int status =
            testsupport::RunProgram({DFU_UTIL_PROGRAM, "-d", "0a12:ffff", "-D", path}, "/dev/null");
        const auto exited = Clock::now();
        Clock::time_point flashed{};
        if (status != 0 || !flash.Wait(10s, flashed) || rig.Headset().Firmware() != payload) {
            state.SkipWithError("dfu-util failed or the image did not arrive whole");
            return;
        }
        dfuUtilSeconds = std::chrono::duration<double>(flashed - started).count();
        state.SetIterationTime(dfuUtilSeconds);
        state.counters["exit_after_flash_ms"] = Milliseconds(exited - flashed);
        CountRequests(state, rig.Headset());
    }
    state.counters["ms_per_block"] = dfuUtilSeconds * 1000 / ((kPayloadSize + 1022) / 1023);
}

BENCHMARK(BM_OurDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DfuUtilDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::UmockdevBridge::PreloadActive()) {
        // The real stack sees the simulated headset only under umockdev's preload.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options =
            std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        std::vector<char*> wrapped = {const_cast<char*>("umockdev-wrapper")};
        wrapped.insert(wrapped.end(), argv, argv + argc);
        wrapped.push_back(nullptr);
        ::execvp("umockdev-wrapper", wrapped.data());
        std::perror("umockdev-wrapper");
        return 1;
    }
    testsupport::UmockdevBridge::MakeTestbed();
    // The driver's trace goes nowhere, as in the host.
    platform::kernel::KernelLog::Shared().SetCapacity(0);
    return RunBenchmarks(argc, argv, [] {
        if (oursSeconds > 0 && dfuUtilSeconds > 0)
            std::printf(
                "1 MiB, realistic latencies, from the program's start to the image in flash: ours %.3f s, "
                "dfu-util %.3f s, ours / dfu-util = %.2f\n",
                oursSeconds, dfuUtilSeconds, oursSeconds / dfuUtilSeconds);
    });
}
