/*
 * Checks the usage records the client sends as path segments, and the conditions under which it
 * sends none. The fixture stores user id 57 and a fixed browser so that whole paths can be
 * compared. The Async calls do their work in the background, so a test makes its calls, lets
 * Sent() wait until the client is idle, and then compares the paths the server recorded.
 * FakeDevice stands for the device entry and shows whether the client marked it as collected.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "model/CoreConfiguration.h"
#include "model/DeviceModel.h"
#include "model/TalvoButton.h"
#include "tests/model/LogCapture.h"
#include "tests/service/ServiceTest.h"

using namespace servicetest;

namespace {

class FakeBrowser final : public DefaultBrowserSource {
  public:
    std::string DefaultBrowserName() override { return "Browser"; }
    std::string DefaultBrowserVersion() override { return "9.1"; }
};

class FakeDevice final : public StatisticsDevice {
  public:
    std::string DeviceIdString() const override { return "12 345 6789"; }
    std::shared_ptr<Version> FWVersion() const override { return version; }
    UserYesNoChoice MultipointOption() const override { return UserYesNoChoice::No; }
    UserYesNoChoice A2DPOption() const override { return UserYesNoChoice::Undefined; }
    std::shared_ptr<DeviceModel> CurrentDeviceModel() const override { return model; }
    std::shared_ptr<TalvoButton> CurrentTalvoButton() const override { return button; }
    void SetIsStatisticsCollected(bool value) override { collected = value; }

    // These three stay null until a test fills them, which is how the missing values are produced.
    std::shared_ptr<Version> version;
    std::shared_ptr<DeviceModel> model;
    std::shared_ptr<TalvoButton> button;
    // Atomic because the client may set it from its background work while the test thread reads
    // it.
    std::atomic<bool> collected{false};
};

class StatisticsTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        Info().SetBrowserSource(std::make_shared<FakeBrowser>());
        // The id lives in the config file, so the base SetUp must have prepared the folders first.
        Info().SaveUserId(57);
    }
    void TearDown() override {
        // The source hangs on the process-wide GlobalInfo and would otherwise carry over into the
        // next test.
        Info().SetBrowserSource(nullptr);
        ServiceTest::TearDown();
    }

    // The one path sent to `operation` once the client's background work has finished.
    std::vector<std::string> Sent(const char* operation) {
        // Asking the server earlier could miss a record still on its way. The paths add up over a
        // test, so later checks look at back() or at the count.
        EXPECT_TRUE(Soon([&] { return client_->ActiveWork() == 0; }));
        return server_->PathsStartingWith(std::string(kPrefix) + operation);
    }
    static std::string Path(const char* operation, const std::string& values) {
        return std::string(kPrefix) + operation + "/" + values;
    }
};

TEST_F(StatisticsTest, TheUserRecordCarriesTheSettingsOfThisInstallation) {
    client_->UpdateUserStatisticsAsync();
    EXPECT_EQ(Sent("UpdateUserDataDto"),
              std::vector<std::string>{Path(
                  "UpdateUserDataDto", "57//3/104.1.0/Corvane%20Updater/0/true/2419200/604800/Browser/9.1")})
        << "no running system yet: an empty segment";

    Info().SetUserForbidAppUpdate(true);
    // Once the catalogue is linked the running system is known, and the second segment changes
    // from empty to 2 while the others keep their places.
    client_->ReadDatabase(false);  // links, and sends the user record itself
    EXPECT_EQ(
        Sent("UpdateUserDataDto").back(),
        Path("UpdateUserDataDto", "57/2/3/104.1.0/Corvane%20Updater/0/true/2419200/604800/Browser/9.1"));
    EXPECT_EQ(server_->Requests().back().method, "PUT");
    EXPECT_EQ(server_->Requests().back().body, "");
}

TEST_F(StatisticsTest, EachValueIsOneSegmentWhateverItHolds) {
    // The slash becomes %2F, so "../x" remains part of one segment and cannot change the path.
    Info().SetProductName(std::string("Corvane/Updater ../x"));
    client_->UpdateMACAddressStatisticsAsync(std::string("12 34/56"), std::string("Zyr Kestrel/52?#%"));
    // The characters with a meaning in an address are escaped too: ? as %3F, # as %23 and % itself
    // as %25.
    EXPECT_EQ(Sent("UpdateMacAddressDataDto"),
              std::vector<std::string>{
                  Path("UpdateMacAddressDataDto", "57/12%2034%2F56/Zyr%20Kestrel%2F52%3F%23%25")});
    client_->UpdateUserStatisticsAsync();
    EXPECT_EQ(Sent("UpdateUserDataDto"),
              std::vector<std::string>{
                  Path("UpdateUserDataDto",
                       "57//3/104.1.0/Corvane%2FUpdater%20..%2Fx/0/true/2419200/604800/Browser/9.1")});
}

TEST_F(StatisticsTest, TheDeviceRecordMarksTheEntryWhateverCameOfIt) {
    auto device = std::make_shared<FakeDevice>();
    client_->UpdateDeviceStatisticsAsync(device);
    // A missing version is written as null, a missing model or button as 0, so the number of
    // segments stays the same.
    EXPECT_EQ(Sent("UpdateDeviceDataDto"),
              std::vector<std::string>{Path("UpdateDeviceDataDto", "57/12%20345%206789/null/1/2/0/0")})
        << "no version, model or button";
    EXPECT_TRUE(device->collected);

    device->collected = false;
    device->version = Version::initWithVersion(std::string("1.2"));
    device->model = std::make_shared<DeviceModel>();
    device->model->DeviceModelId = 4;
    device->button = std::make_shared<TalvoButton>();
    device->button->TalvoButtonId = 9;
    server_->Route(std::string(kPrefix) + "UpdateDeviceDataDto", {500, "<html>no</html>", "text/html"});
    LogCapture log;
    client_->UpdateDeviceStatisticsAsync(device);
    EXPECT_EQ(Sent("UpdateDeviceDataDto").back(),
              Path("UpdateDeviceDataDto", "57/12%20345%206789/1.2/1/2/4/9"));
    // The mark says that a record was attempted, not that the server accepted it: it is set
    // although the answer was a 500.
    EXPECT_TRUE(device->collected);
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "FWServerData UpdateDeviceStatisticsAsync(): Update statistics failed"))
        << "an error answer is a failure";

    device->collected = false;
    // With false as the second argument the record still goes out, as the third request, but the
    // entry is not marked.
    client_->UpdateDeviceStatisticsAsync(device, false);
    EXPECT_EQ(Sent("UpdateDeviceDataDto").size(), 3u);
    EXPECT_FALSE(device->collected);
}

TEST_F(StatisticsTest, FirmwareUpdatesAndTheirMissingValues) {
    LogCapture log;
    client_->UpdateFirmwareStatisticsAsync(std::string("12 345 6789"), 1, std::string("1.1"),
                                           std::string("1.2"));
    // Without a device id the record is dropped, whereas a missing version, as in the last call of
    // this test, is sent as null.
    client_->UpdateFirmwareStatisticsAsync(std::nullopt, 1, std::string("1.1"), std::string("1.2"));
    EXPECT_EQ(Sent("UpdateFirmwareDataDto"),
              std::vector<std::string>{Path("UpdateFirmwareDataDto", "57/12%20345%206789/1/1.1/1.2")})
        << "nothing about no device";
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "FWServerData UpdateFirmwareStatisticsAsync(): Update statistics good"));

    client_->UpdateFirmwareStatisticsAsync(std::string("7"), 2, std::nullopt, std::string("1.2"));
    EXPECT_EQ(Sent("UpdateFirmwareDataDto").back(), Path("UpdateFirmwareDataDto", "57/7/2/null/1.2"));
}

TEST_F(StatisticsTest, NothingIsSentWithoutCollectionOrUserId) {
    auto device = std::make_shared<FakeDevice>();
    // Waits until the client is idle, so an empty request list means that nothing was sent and not
    // that it is still to come.
    auto sendAll = [&] {
        client_->UpdateUserStatisticsAsync();
        client_->UpdateDeviceStatisticsAsync(device);
        client_->UpdateFirmwareStatisticsAsync(std::string("1"), 1, std::string("1.0"), std::string("2.0"));
        client_->UpdateMACAddressStatisticsAsync(std::string("1"), std::string("Zyr"));
        EXPECT_TRUE(Soon([&] { return client_->ActiveWork() == 0; }));
    };
    Info().SetIsCollectStatistics(false);
    sendAll();
    client_->CheckUserId();
    EXPECT_TRUE(server_->Requests().empty());

    // Collection is on again, so only the missing id can hold the records back. CheckUserId is not
    // part of this round, because it would register with id 0 and so send a request.
    Info().SetIsCollectStatistics(true);
    // The id is read from this file, and without it GetUserId gives 0, which counts as no id.
    std::filesystem::remove(GlobalDefinitions::GlobalConfigFilePath());  // no id stored
    ASSERT_EQ(Info().GetUserId(), 0);
    sendAll();
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_FALSE(device->collected);
}

TEST_F(StatisticsTest, TheUpdateCountGoesWithTheCatalogueTailEvenWithoutCollection) {
    Info().SetIsCollectStatistics(false);
    auto configuration = std::make_shared<CoreConfiguration>();
    configuration->CoreConfigurationId = 6;
    // This count carries the catalogue tail, the configuration id and both versions but no user
    // id, and it goes out although collection is off.
    client_->UpdateStatistics(configuration, std::string("1.1"), std::string("1.2 beta"));
    // A missing version drops this count altogether, unlike the firmware record, which writes null
    // in its place. The single path below shows it.
    client_->UpdateStatistics(configuration, std::nullopt, std::string("1.2"));
    EXPECT_EQ(
        Sent("UpdateStatisticsDto"),
        std::vector<std::string>{std::string(kPrefix) + "UpdateStatisticsDto" + kDto + "/6/1.1/1.2%20beta"});
}

}  // namespace
