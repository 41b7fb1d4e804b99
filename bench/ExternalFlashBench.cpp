// The host's cost of the external-flash update: the download step of an image against a simulated
// headset that answers at once, through the HID access layer (a seized connection with its reader
// thread), the user-side USB layer and the HID class requests of the simulated bus.
//
// The pause after each report (1.0 s on the headset's behalf) is a setting of the HID layer taken on
// the clock; it is zero here, so what remains is what the host spends per report and acknowledgement.
// With the pause, an update of N reports takes at least N seconds whatever the host does.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "native/ExternalFlashLoader.h"
#include "native/HidAccess.h"
#include "platform/usb/UsbHost.h"
#include "sim/HeadsetHidFunction.h"
#include "sim/SimulatedBus.h"
#include "sim/SimulatedHeadset.h"
#include "sim/SimulatedUsbHost.h"

namespace {

// One headset with the HID function on the bus behind the process's USB host.
class Rig {
  public:
    Rig() {
        bus_ = sim::SimulatedBus::Create(1);
        sim::HeadsetConfig config;
        config.recordLimit = 0;
        headset_ = sim::SimulatedHeadset::Create(config);
        function_ = std::make_shared<sim::HeadsetHidFunction>();
        headset_->SetHidFunction(function_);
        bus_->Plug(headset_, {1});
        host_ = sim::SimulatedUsbHost::Create(bus_);
        platform::usb::SetUsbHost(host_);
        HidAccessSettings settings;
        settings.reportPause = {};
        SetHidAccessSettings(settings);
    }
    ~Rig() {
        HidAccessExit();
        SetHidAccessSettings({});
        platform::usb::SetUsbHost(nullptr);
    }

    std::string EntryPath() const { return headset_->EntryPath(); }
    std::size_t Received() const { return function_->ReceivedImage().size(); }

  private:
    std::shared_ptr<sim::SimulatedBus> bus_;
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<sim::HeadsetHidFunction> function_;
    std::shared_ptr<sim::SimulatedUsbHost> host_;
};

std::vector<std::uint8_t> Image(std::size_t payload) {
    std::vector<std::uint8_t> image(payload + DFULoader::kExternalFlashTrailerLength);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    return image;
}

// The whole download step: open, start command, every data report with its acknowledgement, close.
void BM_ExternalFlashDownload(benchmark::State& state) {
    Rig rig;
    const auto payload = static_cast<std::size_t>(state.range(0));
    const auto image = Image(payload);
    const auto entry = rig.EntryPath();
    for (auto _ : state) {
        const int rc = DFULoader::StartDownloadingExternalFlashFunc(entry, image, 0x0A12, 0x0001);
        if (rc != 0 || rig.Received() != payload) state.SkipWithError("the download failed");
    }
    const auto reports =
        (payload + DFULoader::kExternalFlashReportPayload - 1) / DFULoader::kExternalFlashReportPayload;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reports));  // reports a second
    state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_ExternalFlashDownload)
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One report and its acknowledgement on an open connection: the unit the download is made of.
void BM_ReportAndAcknowledgement(benchmark::State& state) {
    Rig rig;
    auto connection = HidOpenDeviceInterface(0x0A12, 0x0001, rig.EntryPath());
    const std::array<std::uint8_t, 8> start{1, 2, 0, 0, 0, 0, 0, 0};
    if (!connection || !HidSendCommandWaitAcknowledge(*connection, start, rig.EntryPath(), 0x0A12, 0x0001)) {
        state.SkipWithError("no connection");
        return;
    }
    std::array<std::uint8_t, DFULoader::kExternalFlashDataReportLength> report{1, 3, 0x03, 0xFA};
    for (auto _ : state) {
        if (!HidSendReport(*connection, report) || !HidWaitAcknowledge(*connection))
            state.SkipWithError("not acknowledged");
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * DFULoader::kExternalFlashReportPayload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReportAndAcknowledgement)->UseRealTime();

}  // namespace
