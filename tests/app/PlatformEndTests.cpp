// The application's bindings to the machine at the program's end (UnbindPlatform, one of the end's last
// steps): whichever external-flash step came last, and however it went, nothing of the application holds
// the USB host afterwards, so the host and its monitor thread end before main returns.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/PlatformBindings.h"
#include "native/ExternalFlashLoader.h"
#include "tests/native/NativeDeviceTest.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::FlashAnswer;
using sim::FlashReport;
using sim::FlashScript;

constexpr std::uint16_t kVendor = 0x0A12;
constexpr std::uint16_t kProduct = 0x0001;

class PlatformEndTest : public nativetest::NativeDeviceTest {
  protected:
    void SetUp() override {
        NativeDeviceTest::SetUp();
        headset_ = Plug(2, &function_);
        entry_ = headset_->EntryPath();
    }

  public:
    int Reconfigure() {
        return WhileClockRuns(
            [&] { return DFULoader::StartReconfiguringExternalFlashFunc(entry_, kVendor, kProduct); });
    }
    int Download() {
        // Two whole reports and the trailer.
        const Bytes image = nativetest::TestImage(2 * 1018 + 16, 7);
        return WhileClockRuns(
            [&] { return DFULoader::StartDownloadingExternalFlashFunc(entry_, image, kVendor, kProduct); });
    }
    int Verify() {
        return WhileClockRuns(
            [&] { return DFULoader::StartVerifyingExternalFlashFunc(entry_, kVendor, kProduct); });
    }

  protected:
    std::shared_ptr<sim::SimulatedHeadset> headset_;
    std::shared_ptr<sim::HeadsetHidFunction> function_;
    std::string entry_;
};

TEST_F(PlatformEndTest, NothingHoldsTheUsbHostAfterTheEndWhicheverExternalFlashStepCameLast) {
    struct Case {
        const char* name;
        std::vector<FlashScript> scripts;
        std::function<void(PlatformEndTest&)> steps;
    };
    const Case cases[] = {
        {"the reconfigure step", {}, [](PlatformEndTest& test) { EXPECT_EQ(test.Reconfigure(), 0); }},
        {"a reconfigure the headset refuses: the update is given up",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::Reconfigure}},
         [](PlatformEndTest& test) { EXPECT_NE(test.Reconfigure(), 0); }},
        {"a download the headset breaks off",
         {{.answer = FlashAnswer::Refuse, .on = FlashReport::Data, .skip = 1}},
         [](PlatformEndTest& test) {
             EXPECT_EQ(test.Reconfigure(), 0);
             EXPECT_NE(test.Download(), 0);
         }},
        {"the download",
         {},
         [](PlatformEndTest& test) {
             EXPECT_EQ(test.Reconfigure(), 0);
             EXPECT_EQ(test.Download(), 0);
         }},
        {"the verify step",
         {},
         [](PlatformEndTest& test) {
             EXPECT_EQ(test.Reconfigure(), 0);
             EXPECT_EQ(test.Download(), 0);
             EXPECT_EQ(test.Verify(), 0);
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Bound as the application binds it at its start.
        platform::usb::SetUsbHost(host_);
        const long held = host_.use_count();
        function_->ClearScripts();
        for (const auto& script : each.scripts)
            function_->Script(script);
        each.steps(*this);
        UnbindPlatform();
        EXPECT_EQ(host_.use_count(), held - 1) << "something of the application still holds the USB host";
    }
}

}  // namespace
