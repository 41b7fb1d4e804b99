#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "platform/store/Localization.h"
#include "service/FWServerData.h"
#include "service/ServiceSettings.h"
#include "tests/foundation/ScriptedAnnouncer.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/TestEnvironment.h"

namespace servicetest {

inline constexpr char kPrefix[] = "/DeviceStorageService.svc/json/";
// The catalogue tail with the default edition and version on the system the tests pretend to run.
inline constexpr char kDto[] = "/Zyr_Updater_Mac/104.1.0/OSX/10/11";

// How long a test waits in real time for work on other threads (a full read takes seconds under the
// sanitizers).
using testsupport::kPatience;

// Waits in real time until `condition` holds.
inline bool Soon(const std::function<bool()>& condition) {
    return testsupport::Eventually(condition, kPatience);
}

inline std::string Fixture(const std::string& relative) {
    return std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The device core as the service client sees it: records what it is told.
class RecordingDeviceHooks final : public ServiceDeviceHooks {
  public:
    void SetVendorProductArray(const std::vector<VendorProductPair>& pairs) override {
        std::lock_guard lock(mutex_);
        pairs_ = pairs;
        ++pairLists_;
    }
    void DetectUSB() override {
        std::lock_guard lock(mutex_);
        ++scans_;
    }
    bool IsAnyHeadsetListed() override {
        std::lock_guard lock(mutex_);
        return headsetListed_;
    }

    void SetHeadsetListed(bool listed) {
        std::lock_guard lock(mutex_);
        headsetListed_ = listed;
    }
    std::vector<VendorProductPair> Pairs() const {
        std::lock_guard lock(mutex_);
        return pairs_;
    }
    int PairLists() const {
        std::lock_guard lock(mutex_);
        return pairLists_;
    }
    int Scans() const {
        std::lock_guard lock(mutex_);
        return scans_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<VendorProductPair> pairs_;
    int pairLists_ = 0;
    int scans_ = 0;
    bool headsetListed_ = false;
};

// A fresh place, a fixture server with the fixture catalogue, the settings pointing at it with the
// test CA and the test client identity, and a client of its own (not the singleton, no cycle).
class ServiceTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        platform::store::SetPreferredLanguagesForTesting(std::vector<std::string>{"en"});
        GlobalDefinitions::CreateApplicationFolders();
        Info().SetIsFirstLaunch();  // the Config.plist of a fresh installation
        server_ = std::make_unique<testsupport::HttpsFixtureServer>();
        server_->ServeFolder(kPrefix, Fixture("catalogue"));
        const auto& certificates = testsupport::TestCertificates::Shared();
        Info().SetServerAddress(server_->BaseAddress());
        ServiceSettings::SetServerCAFile(certificates.caCertificate);
        ServiceSettings::SetClientIdentityFile(certificates.clientP12);
        ServiceSettings::SetClientIdentityPassPhrase(certificates.clientP12Password);
        Info().SetMajorVersion(10);
        Info().SetMinorVersion(11);
        Info().SetAppDelegate(announcer_);
        client_ = FWServerData::Create(false);
        Info().SetUpdateServices(client_);
        client_->SetDeviceHooks(hooks_);
        logLevel_ = Logger::LogLevel();
    }

    void TearDown() override {
        // Nothing of this test may run on after its folders are gone.
        Soon([&] { return client_->ActiveWork() == 0; });
        Info().SetUpdateServices(nullptr);
        Info().SetAppDelegate(nullptr);
        client_.reset();
        server_.reset();
        Logger::setLogLevel(logLevel_);
        Logger::SetIsLogEncrypted(false);
        platform::store::SetPreferredLanguagesForTesting(std::nullopt);
        CorvaneTest::TearDown();
    }

    static GlobalInfo& Info() { return GlobalInfo::SharedInstance(); }
    static const Message& Text(MessageType type) { return Language::Instance().GetMessage(type); }
    static std::string Banner(MessageType type) {
        return Message::Format(Text(type).Main, {Info().ProductName().value_or("")});
    }
    int BannerCount(const std::string& text) const {
        const auto banners = announcer_->Banners();
        return static_cast<int>(std::count(banners.begin(), banners.end(), text));
    }

    bool RunMainSoon(const std::function<bool()>& condition) { return RunMainUntil(condition, kPatience); }

    // Serves the main run loop until the client has finished `reads` reads and armed its re-read timer.
    bool RunUntilRead(int reads) {
        return RunMainSoon([&] { return client_->CompletedReads() >= reads; });
    }

    std::unique_ptr<testsupport::HttpsFixtureServer> server_;
    std::shared_ptr<ScriptedAnnouncer> announcer_ = std::make_shared<ScriptedAnnouncer>();
    std::shared_ptr<RecordingDeviceHooks> hooks_ = std::make_shared<RecordingDeviceHooks>();
    std::shared_ptr<FWServerData> client_;
    LogLevels logLevel_ = LogLevels::Info;
};

}  // namespace servicetest
