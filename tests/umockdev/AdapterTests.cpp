// A PC's own Bluetooth adapter beside a headset, on the real stacks. The adapter shares a BlueCore's
// HCI and DFU interfaces and the generic run-time id 0x0A12:0x0001, but shows nothing of a headset's
// own (no HID, no audio): the driver host never opens it, whoever asks and whatever the catalogue
// lists, and it keeps btusb while the headset beside it is updated.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "native/DFULoader.h"
#include "native/DeviceManager_objc.h"
#include "native/DevicePropertiesClass.h"
#include "native/TestEngineAgent.h"
#include "native/VendorProduct.h"
#include "platform/kernel/SocketUserClientTransport.h"
#include "platform/kernel/ZyrUSBDriverProtocol.h"
#include "platform/notify/NotificationCenter.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/TestEnvironment.h"
#include "tests/umockdev/RealUsbFixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using realusb::DfuFile;
using realusb::Pattern;
using realusb::RealUsbTest;

constexpr std::uint16_t kHeadsetRunTimeId = 0x4A10;
constexpr std::uint16_t kHeadsetDfuModeId = 0x4A11;

// The application's side beside the host: the listener on udev, keeping the pairs the catalogue
// names, and the paths of the devices it announced.
class ApplicationBesideTheHost {
  public:
    explicit ApplicationBesideTheHost(std::vector<VendorProduct> supported) {
        VendorProduct::SetVendorProductArray(std::move(supported));
        token_ = platform::NotificationCenter::Default().AddObserver(
            "DeviceArrivalNotification", [this](const platform::Notification& notification) {
                const auto* device = notification.Get<std::shared_ptr<DevicePropertiesClass>>("device");
                if (!device || !*device) return;
                std::lock_guard guard(mutex_);
                arrived_.push_back((*device)->DevicePath().value_or(""));
            });
        listener_ = std::thread([this] {
            DeviceManager_objc().detectUSB();
            done_ = true;
        });
    }
    ~ApplicationBesideTheHost() {
        // detectUSB may not have installed its notifications yet; stop until it has returned.
        while (listener_.joinable()) {
            DeviceManager_objc::StopListening();
            if (testsupport::Eventually([&] { return done_.load(); }, 20ms)) listener_.join();
        }
        platform::NotificationCenter::Default().RemoveObserver(token_);
        VendorProduct::SetVendorProductArray({});
    }

    bool Announced(const std::string& path) const {
        std::lock_guard guard(mutex_);
        return std::find(arrived_.begin(), arrived_.end(), path) != arrived_.end();
    }

    // What the device core reads of a headset found on USB: its product string and its name key.
    static bool Identify(const std::string& path) {
        TestEngineAgent agent;
        std::vector<std::int64_t> name;
        return !agent.GetProductString(path).empty() && agent.PSRead(path, sim::kPsKeyDeviceName, name) == 0;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> arrived_;
    platform::NotificationCenter::Token token_ = 0;
    std::thread listener_;
    std::atomic<bool> done_{false};
};

class AdapterBesideAHeadsetTest : public realusb::RealUsbTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool AdapterListed() const { return GetParam(); }

    // Who holds the adapter's HCI and SCO interfaces now.
    std::string AdapterDrivers() const {
        return bridge_->InterfaceDriver(*adapter_, 0) + "," + bridge_->InterfaceDriver(*adapter_, 1);
    }

    std::shared_ptr<sim::SimulatedHeadset> adapter_;
};

TEST_P(AdapterBesideAHeadsetTest, TheAdapterKeepsBtusbWhetherTheCatalogueListsItOrNot) {
    adapter_ = sim::SimulatedHeadset::Create(sim::HeadsetConfig::PlainAdapter());
    bus_->Plug(adapter_, {1});
    sim::HeadsetConfig config;
    config.runTimeProductId = kHeadsetRunTimeId;
    config.dfuProductId = kHeadsetDfuModeId;
    config.firmware = Pattern(3000, 5);
    auto headset = Start(config);
    const std::string adapterPath = adapter_->EntryPath();
    // The host judged both before it served: the headset is served, the adapter is not.
    EXPECT_FALSE(DFULoader::IsDeviceConnected(adapterPath)) << HostLog();
    EXPECT_EQ(AdapterDrivers(), "btusb,btusb");

    std::vector<VendorProduct> supported = {{0x0A12, kHeadsetRunTimeId}, {0x0A12, kHeadsetDfuModeId}};
    if (AdapterListed()) supported.emplace_back(0x0A12, 0x0001);
    StartApplicationUsb();
    ApplicationBesideTheHost application(supported);

    const std::string runTimePath = headset->EntryPath();
    ASSERT_TRUE(testsupport::Eventually([&] { return application.Announced(runTimePath); }));
    ASSERT_TRUE(ApplicationBesideTheHost::Identify(runTimePath)) << HostLog();
    if (AdapterListed()) {
        // The listener finds it by its ids; the driver has nothing to identify it with.
        ASSERT_TRUE(testsupport::Eventually([&] { return application.Announced(adapterPath); }));
        EXPECT_FALSE(ApplicationBesideTheHost::Identify(adapterPath));
    }
    EXPECT_EQ(bridge_->InterfaceDriver(*headset, 0), "btusb") << "the headset's HCI interface went back";

    const Bytes payload = Pattern(20 * 1023 + 9, 6);
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(DFULoader::StartReconfiguringFunc(runTimePath, false)));
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::Dfu; }));
    const std::string dfuPath = headset->EntryPath();
    ASSERT_TRUE(Served(dfuPath)) << HostLog();
    EXPECT_EQ(headset->ProductId(), kHeadsetDfuModeId);
    ASSERT_EQ(DFULoader::StartDownloadingFunc(dfuPath, DfuFile(payload), false), 0) << HostLog();
    EXPECT_TRUE(DFULoader::IsAcceptedResetResult(DFULoader::StartVerifyingFunc(dfuPath)));
    ASSERT_TRUE(testsupport::Eventually([&] { return headset->Mode() == sim::HeadsetMode::RunTime; }));
    ASSERT_TRUE(Served(runTimePath)) << HostLog();
    EXPECT_EQ(headset->Firmware(), payload);

    EXPECT_EQ(adapter_->CountRequests(sim::Operation::ClaimInterface), 0u) << "never detached";
    EXPECT_EQ(AdapterDrivers(), "btusb,btusb");
    EXPECT_TRUE(adapter_->ClaimedInterfaces().empty());
    EXPECT_FALSE(DFULoader::IsDeviceConnected(adapterPath));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, AdapterBesideAHeadsetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ListsTheAdapter" : "LeavesItOut"; });

// The administrator's list that names further headsets is the one the host is given (here the test's
// own, never the machine's): an adapter whose ids it names is served as a headset.
TEST_F(RealUsbTest, AnAdapterNamedInTheListTheHostIsGivenIsServed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the host takes a list only from root; this test does not run as root";
    std::ofstream(folder_.Path() + "/headsets") << "0a12:0001\n";
    auto adapter = sim::SimulatedHeadset::Create(sim::HeadsetConfig::PlainAdapter());
    bus_->Plug(adapter, {1});
    Start();
    EXPECT_TRUE(Served(adapter->EntryPath())) << HostLog();
    EXPECT_NE(HostLog().find("ZyrUSBDriver: 0a12:0001 is named a headset"), std::string::npos) << HostLog();
}

// A member of the host's group who is not the application: a bare client of the host's socket that
// finds the adapter's driver instance by its path and sends it what flashed it once: a PS read, an
// HCI command of its own (HCI_Reset through the PS-clear request), the switch to DFU mode and a
// download with its verification.
class BareClient {
  public:
    explicit BareClient(const std::string& socketPath) : transport_(socketPath) {}

    // The instance that holds `entryPath`, opened with its block mapped; false when none does.
    bool OpenInstanceOf(const std::string& entryPath) {
        Close();
        std::vector<platform::kernel::ServiceObject> services;
        if (transport_.GetMatchingServices(zyr::kDriverClassName, &services) !=
            platform::kernel::kIOReturnSuccess)
            return false;
        for (const auto& service : services) {
            if (transport_.Open(service, zyr::kUserClientType, &connection_) !=
                platform::kernel::kIOReturnSuccess)
                continue;
            if (connection_->CallScalarMethod(zyr::kSelectorOpenUserClient) ==
                    platform::kernel::kIOReturnSuccess &&
                connection_->MapMemory(zyr::kClientSharedMemoryType, &memory_) ==
                    platform::kernel::kIOReturnSuccess &&
                memory_->Length() == zyr::kClientSharedBlockSize) {
                block_ = reinterpret_cast<zyr::ClientSharedBlock*>(memory_->Address());
                std::memset(block_->string, 0, sizeof block_->string);
                std::strncpy(block_->string, entryPath.c_str(), sizeof block_->string - 1);
                if (Send(zyr::kRequestIsEntryPathEquals) == 0) return true;
            }
            Close();
        }
        return false;
    }

    // The request's status; -1 when the call itself failed.
    int Send(std::uint16_t request) {
        zyr::MySampleStruct in{request, 0};
        zyr::MySampleStruct out{};
        std::size_t outSize = sizeof out;
        if (connection_->CallStructMethod(zyr::kSelectorStructIStructO, &in, sizeof in, &out, &outSize) !=
            platform::kernel::kIOReturnSuccess)
            return -1;
        return out.status;
    }

    zyr::ClientSharedBlock& Block() { return *block_; }

    void Close() {
        memory_.reset();
        block_ = nullptr;
        if (!connection_) return;
        connection_->CallScalarMethod(zyr::kSelectorCloseUserClient);
        connection_->Close();
        connection_.reset();
    }
    ~BareClient() { Close(); }

  private:
    platform::kernel::SocketUserClientTransport transport_;
    std::unique_ptr<platform::kernel::UserConnection> connection_;
    std::unique_ptr<platform::kernel::MappedMemory> memory_;
    zyr::ClientSharedBlock* block_ = nullptr;
};

class AdapterAttackTest : public realusb::RealUsbTest {
  protected:
    std::string AdapterDrivers() const {
        return bridge_->InterfaceDriver(*adapter_, 0) + "," + bridge_->InterfaceDriver(*adapter_, 1);
    }
    std::shared_ptr<sim::SimulatedHeadset> adapter_;
};

TEST_F(AdapterAttackTest, ABareClientCanNeitherTakeNorCommandNorFlashTheAdapter) {
    sim::HeadsetConfig adapterConfig = sim::HeadsetConfig::PlainAdapter();
    const Bytes original = Pattern(4000, 3);
    adapterConfig.firmware = original;
    adapter_ = sim::SimulatedHeadset::Create(adapterConfig);
    bus_->Plug(adapter_, {1});
    ASSERT_TRUE(bridge_->Settle());
    adapter_->ClearRequests();
    auto headset = Start();  // the host judges both before it serves
    const std::string adapterPath = adapter_->EntryPath();
    ASSERT_EQ(AdapterDrivers(), "btusb,btusb");

    BareClient attacker(host_->SocketPath());
    std::vector<std::string> reached;
    auto step = [&](const char* what, const std::function<void()>& send) {
        send();
        reached.push_back(what);
        EXPECT_EQ(AdapterDrivers(), "btusb,btusb") << "after " << what;
    };
    if (attacker.OpenInstanceOf(adapterPath)) {
        step("PS read", [&] {
            attacker.Block().psKey = sim::kPsKeyBdAddr;
            attacker.Send(zyr::kRequestPSRead);
        });
        step("HCI_Reset", [&] {
            const std::uint8_t reset[] = {0x03, 0x0C, 0x00};
            std::memcpy(attacker.Block().data, reset, sizeof reset);
            attacker.Block().size = sizeof reset;
            attacker.Send(zyr::kRequestPSClear);
        });
        step("switch to DFU mode", [&] { attacker.Send(zyr::kRequestStartReconfiguring); });
        attacker.Close();
        testsupport::Eventually([&] { return adapter_->Mode() == sim::HeadsetMode::Dfu; }, 3s);
    }
    if (adapter_->Mode() == sim::HeadsetMode::Dfu &&
        testsupport::Eventually([&] { return attacker.OpenInstanceOf(adapter_->EntryPath()); })) {
        step("download", [&] {
            const Bytes image = Pattern(20 * 1023, 11);
            std::uint16_t number = 0;
            for (std::size_t at = 0; at <= image.size(); at += 1023, ++number) {
                const std::size_t size = std::min<std::size_t>(1023, image.size() - at);
                if (size) std::memcpy(attacker.Block().data, image.data() + at, size);
                attacker.Block().size = static_cast<std::uint16_t>(size);
                attacker.Block().block = number;
                attacker.Send(zyr::kRequestDFUWrite);
                if (size == 0) break;
            }
            attacker.Send(zyr::kRequestStartVerifying);
        });
        attacker.Close();
    }

    EXPECT_TRUE(reached.empty()) << "the host let a client reach the adapter: " << reached.size() << " steps";
    EXPECT_EQ(AdapterDrivers(), "btusb,btusb");
    EXPECT_EQ(adapter_->CountRequests(sim::Operation::ClaimInterface), 0u) << "never detached";
    for (const auto& request : adapter_->Requests())
        ADD_FAILURE() << "reached the adapter: " << request.Describe();
    EXPECT_EQ(adapter_->Mode(), sim::HeadsetMode::RunTime);
    EXPECT_EQ(adapter_->Firmware(), original) << "its flash changed";
    EXPECT_TRUE(DFULoader::IsDeviceConnected(headset->EntryPath())) << "the headset beside it is served";
}

}  // namespace
