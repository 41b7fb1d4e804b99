/*
 * Checks how firmware and driver downloads become bytes, from the text parsers up to whole
 * downloads from a local HTTPS server. The table tests call the parsers, the file name guard and
 * the device model lookup with one input per row. The download tests first give the server an
 * answer for a path, then ask the client for the content and compare the bytes and the number of
 * failure banners. They need the catalogue read in SetUp, because a download starts from a
 * firmware or driver record.
 */
#include <gtest/gtest.h>

#include <future>

#include "service/ContentAnswers.h"
#include "service/ServiceFileNames.h"
#include "tests/model/LogCapture.h"
#include "tests/service/ServiceTest.h"
#include "tests/support/FirmwareImages.h"

using namespace servicetest;
using testsupport::FixtureResponse;

namespace {

using ContentAnswers::FirmwareParts;

// Each row gives the answer text, the parts the caller wants and the images expected back. A part
// that is empty, holds nothing but nulls or was not wanted comes back as nullopt, not as an empty
// array.
TEST(ContentAnswersTest, FirmwareImagesAreTakenApartByPosition) {
    const FirmwareParts all{true, true, true};
    struct Case {
        const char* what;
        std::string text;
        FirmwareParts wanted;
        std::optional<Bytes> dfu, ef, erase;
    };
    // A bad number costs only its own part: with Dfu [1,256] and Erase [-3] both are absent, while
    // EF still gives {2}. A surplus member costs everything: "X" adds a fourth colon, and not even
    // the well-formed Dfu [1] is returned.
    const std::vector<Case> cases = {
        {"spread over lines",
         "{\"Dfu\":[1, 2,\n 3], \"EF\":[], \"Erase\":[7]}",
         {true, false, true},
         Bytes{1, 2, 3},
         std::nullopt,
         Bytes{7}},
        {"no erase name",
         "{\"Dfu\":[1,2,3],\"EF\":[],\"Erase\":[7]}",
         {true, false, false},
         Bytes{1, 2, 3},
         std::nullopt,
         std::nullopt},
        {"all three", "{\"Dfu\":[1],\"EF\":[\t4,5],\"Erase\":[6]}", all, Bytes{1}, Bytes{4, 5}, Bytes{6}},
        {"nulls skipped",
         "{\"Dfu\":[1,null,2],\"EF\":[],\"Erase\":[]}",
         {true, false, false},
         Bytes{1, 2},
         std::nullopt,
         std::nullopt},
        {"only nulls", "{\"Dfu\":[null],\"EF\":[],\"Erase\":[]}", all, std::nullopt, std::nullopt,
         std::nullopt},
        {"a fifth colon", "{\"Dfu\":[1],\"EF\":[2],\"Erase\":[3],\"X\":[4]}", all, std::nullopt, std::nullopt,
         std::nullopt},
        {"not a byte", "{\"Dfu\":[1,256],\"EF\":[2],\"Erase\":[-3]}", all, std::nullopt, Bytes{2},
         std::nullopt},
        {"null member", "{\"Dfu\":[9],\"EF\":null,\"Erase\":[3]}", all, Bytes{9}, std::nullopt, Bytes{3}},
        {"an error page", "<html><body>Service Unavailable</body></html>", all, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto images = ContentAnswers::ParseFirmwareContent(c.text, c.wanted);
        EXPECT_EQ(images.dfu, c.dfu);
        EXPECT_EQ(images.ef, c.ef);
        EXPECT_EQ(images.erase, c.erase);
    }
}

// Unlike the firmware answer this is a single array, so one bad element, such as 256 or x, rejects
// it whole. Null elements are skipped, signs and whitespace are accepted, and both null and []
// mean that there is no archive.
TEST(ContentAnswersTest, DriverArchivesAreByteArrays) {
    const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
        {"[80,75,3,4]", Bytes{0x50, 0x4B, 0x03, 0x04}},
        {"[ +1,\n-0,\t255 ]", Bytes{1, 0, 255}},
        {"[1,null,2]", Bytes{1, 2}},
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {"[1,256]", std::nullopt},
        {"[1,x]", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ContentAnswers::ParseDriverArchive(text), expected) << text;
}

TEST(ServiceFileNamesTest, OnlyPlainNamesNameFiles) {
    // The name "..rtf" shows that leading dots are fine; just the exact names "." and ".." are
    // refused.
    for (const char* good : {"Readme.rtf", "ZyrUSBDriver.zip", "..rtf", "a b"})
        EXPECT_EQ(ServiceFileNames::PathInFolder("/doc", std::string(good)), "/doc/" + std::string(good));
    // A slash anywhere refuses the name, so the result cannot leave the folder by a parent step,
    // an absolute path or a subfolder.
    for (const char* bad : {"", ".", "..", "../x.rtf", "/etc/passwd", "sub/x.rtf", "x/.."})
        EXPECT_FALSE(ServiceFileNames::PathInFolder("/doc", std::string(bad))) << bad;
    // The explicit length 3 keeps the NUL inside the string. Without it the string would end at
    // "a", which is a plain name, and the case would test nothing.
    EXPECT_FALSE(ServiceFileNames::PathInFolder("/doc", std::string("a\0b", 3)));
    EXPECT_FALSE(ServiceFileNames::PathInFolder("/doc", std::nullopt));
}

// Fixture for tests that need catalogue records before they can ask for content. It adds lookups
// for those records and three images to serve.
class ContentTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Keeps the offer of a program update out of these tests, which count banners. It is set
        // before the read that could lead to an offer.
        Info().SetUserForbidAppUpdate(true);
        client_->ReadDatabase(false);
    }

    // Walks the raw record pointers while the local handle keeps the catalogue alive, then returns
    // a shared handle that the caller may keep. An unknown id gives nullptr, which the client
    // answers with no content.
    std::shared_ptr<Firmware> FirmwareWithId(std::int64_t id) {
        const auto catalogue = client_->CurrentCatalogue();
        for (Firmware* firmware : catalogue->Records<Firmware>()) {
            if (firmware->FirmwareId == id) return catalogue->Share(firmware);
        }
        return nullptr;
    }
    std::shared_ptr<Driver> TheDriver() {
        const auto catalogue = client_->CurrentCatalogue();
        // front() needs at least one driver in the catalogue; the fixture's catalogue has exactly
        // one.
        return catalogue->Share(catalogue->Records<Driver>().front());
    }
    void ServeContent(std::int64_t firmwareId, const std::string& body) {
        // The firmware id is the last path segment, so firmware 1 and 2 can have different answers
        // at the same time. Routing a path again replaces its earlier answer.
        server_->Route(
            std::string(kPrefix) + "GetFirmwareDfuEFContentDto" + kDto + "/" + std::to_string(firmwareId),
            {200, body});
    }

    // The images' CRC checks as the firmware checker makes them.
    static bool CrcsValid(const FirmwareContent& content) {
        const auto dfu = content.DfuBytes();
        const auto erase = content.EraseBytes();
        // The DFU image must be present and valid, while an erase image is checked only if there
        // is one. The external-flash part is not looked at.
        return dfu && testsupport::IsDfuCrcValid(*dfu) && (!erase || testsupport::IsDfuCrcValid(*erase));
    }

    // The three images differ in length and last argument, so a mix-up of parts shows in the
    // comparison. 0x0A12 and 0x1001 are 2578 and 4097, the ids under which the model lookup below
    // finds "Kestrel 52".
    const std::vector<std::uint8_t> dfu_ = testsupport::MakeDfuImage(600, 0x0A12, 0x1001, 1);
    const std::vector<std::uint8_t> erase_ = testsupport::MakeDfuImage(40, 0x0A12, 0x1001, 2);
    const std::vector<std::uint8_t> ef_ = testsupport::MakeDfuImage(300, 0x0A12, 0x1001, 3);
};

TEST_F(ContentTest, AFirmwaresImagesAreDownloadedAndCheckedEndToEnd) {
    // The answer for firmware 1 carries ef_ although its record has no such part. The missing
    // EFBytes below thus show that the record decides which parts are taken, not the answer.
    ServeContent(1, testsupport::FirmwareContentAnswer(dfu_, ef_, erase_));
    ServeContent(2, testsupport::FirmwareContentAnswer(dfu_, ef_, {}));

    const auto content = client_->GetFirmwareContent(FirmwareWithId(1), true, &ContentTest::CrcsValid);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content->DfuBytes(), dfu_);
    EXPECT_EQ(*content->EraseBytes(), erase_);
    EXPECT_FALSE(content->EFBytes()) << "firmware 1 has no external-flash part";
    // Exactly one request, for the id asked for: the download is neither repeated nor sent for
    // other firmware.
    EXPECT_EQ(server_->PathsStartingWith(std::string(kPrefix) + "GetFirmwareDfuEFContentDto"),
              std::vector<std::string>{std::string(kPrefix) + "GetFirmwareDfuEFContentDto" + kDto + "/1"});

    const auto withFlash = client_->GetFirmwareContent(FirmwareWithId(2), true, &ContentTest::CrcsValid);
    ASSERT_TRUE(withFlash);
    EXPECT_EQ(*withFlash->EFBytes(), ef_);
    EXPECT_FALSE(withFlash->EraseBytes()) << "firmware 2 names no erase image";
    EXPECT_TRUE(announcer_->Banners().empty());
}

TEST_F(ContentTest, ABrokenCrcFailsTheDownloadWithItsMessage) {
    // The last argument spoils the CRC; the assertion that follows makes sure of it, since
    // otherwise the test would prove nothing.
    const auto broken = testsupport::MakeDfuImage(600, 0x0A12, 0x1001, 1, true);
    ASSERT_FALSE(testsupport::IsDfuCrcValid(broken));
    ServeContent(3, testsupport::FirmwareContentAnswer(broken, {}, {}));
    const auto failMessage = Text(MessageType::FirmwareFileDownloadFail).Main;

    EXPECT_FALSE(client_->GetFirmwareContent(FirmwareWithId(3), true, &ContentTest::CrcsValid));
    EXPECT_EQ(BannerCount(failMessage), 1);

    // The second argument decides whether a failure is shown. The count stays at 1 from the call
    // before.
    EXPECT_FALSE(client_->GetFirmwareContent(FirmwareWithId(3), false, &ContentTest::CrcsValid));
    EXPECT_EQ(BannerCount(failMessage), 1) << "the caller asked for no message";

    const auto unchecked = client_->GetFirmwareContent(FirmwareWithId(3), true);
    ASSERT_TRUE(unchecked) << "without a check the images are the caller's to judge";
    EXPECT_EQ(*unchecked->DfuBytes(), broken);
}

TEST_F(ContentTest, FailedAnswersGiveNoContent) {
    const auto failMessage = Text(MessageType::FirmwareFileDownloadFail).Main;
    // The answer is well formed, but skipping the null leaves no DFU bytes, and that counts as a
    // failed download.
    ServeContent(1, "{\"GetFirmwareDfuEFContentDtoResult\":{\"Dfu\":[null],\"EF\":[],\"Erase\":[]}}");
    EXPECT_FALSE(client_->GetFirmwareContent(FirmwareWithId(1), true));
    // The body is a complete, usable answer, so the status 500 alone must cause the failure.
    server_->Route(std::string(kPrefix) + "GetFirmwareDfuEFContentDto" + kDto + "/1",
                   {500, testsupport::FirmwareContentAnswer(dfu_, {}, erase_)});
    EXPECT_FALSE(client_->GetFirmwareContent(FirmwareWithId(1), true)) << "an error status is no content";
    EXPECT_FALSE(client_->GetFirmwareContent(nullptr, true));
    EXPECT_EQ(BannerCount(failMessage), 2) << "none for an absent firmware";
}

TEST_F(ContentTest, AnAnswerAfterSixtySecondsIsDropped) {
    LogCapture log;
    FixtureResponse held{200, testsupport::FirmwareContentAnswer(dfu_, {}, erase_)};
    held.hold = true;
    const std::string path = std::string(kPrefix) + "GetFirmwareDfuEFContentDto" + kDto + "/1";
    server_->Route(path, held);
    const auto started = Clock().Now();
    // The call blocks until its answer or its timeout, so it runs on its own thread while this one
    // moves the clock.
    auto download =
        std::async(std::launch::async, [&] { return client_->GetFirmwareContent(FirmwareWithId(1), false); });
    ASSERT_TRUE(Soon([&] { return !server_->PathsStartingWith(path).empty(); }));
    // The download waits on the clock for 60 s: it cannot end before they are up.
    ASSERT_TRUE(Soon([&] { return Clock().HasWaiterUntil(started + std::chrono::seconds(60)); }));
    // 59 s leave the download waiting, and one more second reaches the limit of 60. The wait of
    // zero seconds only polls the state; it does not let time pass.
    Clock().Advance(std::chrono::seconds(59));
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Clock().Advance(std::chrono::seconds(1));
    EXPECT_FALSE(download.get());
    // Released only after the caller has its result, so that the answer is really late. The log
    // entry is then written by other work, hence the polling.
    server_->Release();
    EXPECT_TRUE(Soon([&] {
        return log.Has(LogLevels::Debug,
                       "FWServerData Download(): late answer dropped: " + server_->BaseAddress() + path);
    }));
}

TEST_F(ContentTest, TheDriverArchiveArrivesByteForByte) {
    const auto archive = ReadBytes(Fixture("drivers/ZyrUSBDriver.zip"));
    // Guards the comparison of the first four bytes below, which would otherwise read past the end
    // of a short file.
    ASSERT_GT(archive.size(), 4u);
    server_->Route(std::string(kPrefix) + "GetDriverContentDto" + kDto + "/1",
                   {200, testsupport::DriverContentAnswer(archive)});
    const auto bytes = client_->GetDriverContent(TheDriver());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, archive);
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), (Bytes{0x50, 0x4B, 0x03, 0x04}));

    server_->Route(std::string(kPrefix) + "GetDriverContentDto" + kDto + "/1",
                   {200, "{\"GetDriverContentDtoResult\":null}"});
    EXPECT_FALSE(client_->GetDriverContent(TheDriver()));
    EXPECT_EQ(BannerCount(Text(MessageType::DriverDownloadFail).Main), 1);
    EXPECT_FALSE(client_->GetDriverContent(nullptr));
    // Still 1: an absent driver gives no content and no banner, whereas the null answer before it
    // gave one.
    EXPECT_EQ(BannerCount(Text(MessageType::DriverDownloadFail).Main), 1);
}

TEST_F(ContentTest, DeviceModelsAreFoundByReleasedNameAndIds) {
    struct Case {
        std::optional<std::string> name;
        std::int64_t vendorId, productId;
        bool allowDisabled;
        std::int64_t expected;  // 0: none
    };
    // Names match exactly, so another case or a trailing space finds nothing. Two models share the
    // name "Kestrel 52" and the ids choose between them: 2578:4097 gives 1 and 1133:2 gives 3.
    // "Prototype" is found only while disabled items are allowed.
    const std::vector<Case> cases = {
        {"Kestrel 52", 2578, 4097, false, 1}, {"Kestrel 52", 2578, 65535, false, 1},
        {"Kestrel 52", 1133, 2, false, 3},  // the second of the name has these ids
        {"kestrel 52", 2578, 4097, false, 0}, {"Kestrel 52 ", 2578, 4097, false, 0},
        {"Meridian", 1133, 2, false, 2},      {"Prototype", 1133, 2, false, 0},
        {"Prototype", 1133, 2, true, 4},      {"", 2578, 4097, false, 0},
        {std::nullopt, 2578, 4097, false, 0}, {"Bare", 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(absent)") + " " + std::to_string(c.vendorId) + ":" +
                     std::to_string(c.productId));
        // Set anew for each row, so that the one row with true does not affect the rows after it.
        Info().SetIsDisabledItemsAllowed(c.allowDisabled);
        const auto model = client_->GetDeviceModel(c.name, c.vendorId, c.productId);
        EXPECT_EQ(model ? model->DeviceModelId : 0, c.expected);
    }
}

}  // namespace
