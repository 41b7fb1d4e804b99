/*
 * Runs the service client's request path against a local HTTPS fixture server. Addresses are built
 * from the global info and sent in groups through GetDto, which unwraps the answers and maps them
 * into the client's lists. Each test starts with a new client and a server answering from the
 * fixture catalogue, and replaces single answers with Route before it makes the call. Outcomes are
 * read back from the lists, the paths the server recorded and the captured log. Time-outs run on
 * the test clock, so they pass only when a test advances it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "model/Adk.h"
#include "model/ApplicationUpdateInfo.h"
#include "tests/model/LogCapture.h"
#include "tests/service/ServiceTest.h"

using namespace servicetest;
using testsupport::FixtureResponse;
using Method = FWServerData::HttpMethod;

namespace {

class RequestEngineTest : public ServiceTest {
  protected:
    // Holds only while a test leaves edition, version and system at their defaults, because kDto
    // is fixed text and does not follow Info().
    static std::string At(const char* operation) { return std::string(kPrefix) + operation + kDto; }
};

// The unwrapping cuts text and does not parse it: everything through the first colon goes, then
// the last character. For {"R":{"a":"b:c"}} the cut after "R": leaves {"a":"b:c"}} and dropping
// the final brace gives {"a":"b:c"}. Text that is not JSON goes through the same two cuts, and
// absent or empty text gives an empty string.
TEST(GetJSONTextTest, UnwrapsTheOneMemberOfTheAnswer) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {R"({"GetAdkDtoResult":[1,2]})", "[1,2]"},
        {R"({"UpdateUserIdDtoResult":1234})", "1234"},
        {R"({"GetLastUpdateDtoResult":null})", "null"},
        {"{\"GetAdkDtoResult\":[1,2]}\r\n", "[1,2]"},  // a final line feed is not the closing brace
        {R"({"R":{"a":"b:c"}})", R"({"a":"b:c"})"},    // only up to the first colon
        {"abc", "ab"},                                 // no colon: only the last character goes
        {"abc:", "abc"},
        {"x", ""},
        {"ab\xE2\x82\xAC", "ab"},  // the last character is one character, however many bytes
        {"", ""},
        {std::nullopt, ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(FWServerData::GetJSONText(text), expected) << text.value_or("(absent)");
}

TEST_F(RequestEngineTest, AddressesCarryTheEditionVersionAndSystem) {
    // The expected addresses below are put together from kDto, so a mismatch here makes most of
    // the rows fail as well.
    EXPECT_EQ(client_->DtoString(), kDto);
    const std::string d = kDto;
    const std::string p = kPrefix;
    // Some rows depart from prefix, operation and tail. The user id address ends in the stored id,
    // 0 on a fresh installation. The last update address adds /true, and the two client type
    // addresses add /0 as long as no type is set. The user, device, firmware and MAC address
    // records have no tail, since their values are appended as segments.
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {client_->UpdateUserIdDtoAddress(), p + "UpdateUserIdDto/0"},
        {client_->GetAdkDtoAddress(), p + "GetAdkDto" + d},
        {client_->GetAdkVersionIntervalsDtoAddress(), p + "GetAdkVersionIntervalsDto" + d},
        {client_->GetApplicationSettingsDtoAddress(), p + "GetApplicationSettingsDto" + d},
        {client_->GetApplicationUpdateDtoAddress(), p + "GetApplicationUpdateDto" + d},
        {client_->GetCoreConfigurationsDtoAddress(), p + "GetCoreConfigurationsDto" + d},
        {client_->GetDeviceModelsDtoAddress(), p + "GetDeviceModelsDto" + d},
        {client_->GetDeviceSettingsDtoAddress(), p + "GetDeviceSettingsDto" + d},
        {client_->GetDriverDtoAddress(), p + "GetDriverDto" + d},
        {client_->GetFirmwareDtoAddress(), p + "GetFirmwareDto" + d},
        {client_->GetOSDtoAddress(), p + "GetOSDto" + d},
        {client_->GetTalvoButtonDtoAddress(), p + "GetTalvoButtonDto" + d},
        {client_->GetTalvoButtonChineseDtoAddress(), p + "GetTalvoButtonChineseDto" + d},
        {client_->GetDeviceOptionDtoAddress(), p + "GetDeviceOptionDto" + d},
        {client_->GetLastUpdateDtoAddress(), p + "GetLastUpdateDto" + d + "/true"},
        {client_->GetFirmwareDfuContentDtoAddress(), p + "GetFirmwareDfuContentDto" + d},
        {client_->GetFirmwareDfuEFContentDtoAddress(), p + "GetFirmwareDfuEFContentDto" + d},
        {client_->GetDriverContentDtoAddress(), p + "GetDriverContentDto" + d},
        {client_->GetDeviceOptionChineseDtoAddress(), p + "GetDeviceOptionChineseDto" + d},
        {client_->GetDFUHelpDocumentChineseAddressDto(), p + "GetDFUHelpDocumentChineseDto" + d},
        {client_->GetExternalFlashFirmwareDto(), p + "GetExternalFlashFirmwareDto" + d},
        {client_->UpdateStatisticsDtoAddress(), p + "UpdateStatisticsDto" + d},
        {client_->UpdateUserStatisticsDtoAddress(), p + "UpdateUserDataDto"},
        {client_->UpdateDeviceStatisticsDtoAddress(), p + "UpdateDeviceDataDto"},
        {client_->UpdateFirmwareStatisticsDtoAddress(), p + "UpdateFirmwareDataDto"},
        {client_->UpdateMACAddressStatisticsDtoAddress(), p + "UpdateMacAddressDataDto"},
        {client_->GetFirmwareBasedOnClientTypeDtoAddress(), p + "GetFirmwareBasedOnClientTypeDto" + d + "/0"},
        {client_->GetDeviceOptionBasedOnClientTypeDtoAddress(),
         p + "GetDeviceOptionBasedOnClientTypeDto" + d + "/0"},
    };
    for (const auto& [actual, expected] : addresses)
        EXPECT_EQ(actual, expected);

    // The client already exists at this point, so a tail cached when it was created would show up
    // here. The major version stays at the 10 given in SetUp, and only the minor one moves from 11
    // to 12.
    Info().SetProductVersionType(ProductVersionTypes::Zyr_Updater_Mac_Offline);
    Info().SetProductVersion(Version::initWithVersion(std::string("105.0.2")));
    Info().SetMinorVersion(12);
    EXPECT_EQ(client_->DtoString(), "/Zyr_Updater_Mac_Offline/105.0.2/OSX/10/12") << "read afresh every time";
}

TEST_F(RequestEngineTest, NoAddressesSendNothingAndSucceed) {
    // An absent group and an empty one count alike as nothing to send, and the call reports
    // success without contacting the server.
    EXPECT_TRUE(client_->GetDto(std::nullopt, std::vector<std::string>{}, 20, Method::GET));
    EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(RequestEngineTest, AGroupSentAtOnceLandsEachAnswerInItsOwnList) {
    // The first answer comes last.
    FixtureResponse slow{200, R"({"GetAdkDtoResult":[{"AdkId": 8}]})"};
    // With the answers out of order, matching them to lists by arrival would go wrong. Each has to
    // be matched by the address it was asked from.
    slow.delay = std::chrono::milliseconds(200);
    server_->Route(std::string(kPrefix) + "GetAdkDto", slow);
    // One call sends both groups and returns only when the delayed answer is mapped too, so the
    // lists can be read straight away.
    ASSERT_TRUE(client_->GetDto(
        std::vector<std::string>{client_->GetAdkDtoAddress(), client_->GetAdkVersionIntervalsDtoAddress()},
        std::vector<std::string>{client_->GetOSDtoAddress()}, 20, Method::GET));

    const auto lists = client_->Lists();
    // Stops the test on a wrong size, because the next line indexes the first record. Its id 8
    // shows that the routed answer was used.
    ASSERT_EQ(lists.adksDto.size(), 1u);
    EXPECT_EQ(lists.adksDto[0]->AdkId, 8);
    EXPECT_EQ(lists.adkVersionIntervalsDto.size(), 2u);
    EXPECT_EQ(lists.operatingSystemsDto.size(), 4u);
    // A list that no address asked for stays empty.
    EXPECT_TRUE(lists.coreConfigurationsDto.empty());
    EXPECT_EQ(server_->Requests().size(), 3u);
}

TEST_F(RequestEngineTest, AnAnswerAfterTheTimeOutIsDroppedNotMapped) {
    LogCapture log;
    FixtureResponse held{200, R"({"GetAdkDtoResult":[{"AdkId": 8}]})"};
    // The server keeps this answer back until Release(), so only the clock can end the request.
    held.hold = true;
    server_->Route(std::string(kPrefix) + "GetAdkDto", held);
    // Taken before the call starts, so the expected deadline is exactly this moment plus 20 s
    // while the clock stands still.
    const auto started = Clock().Now();
    // GetDto blocks until its answers are in or the time is up, so it runs on another thread while
    // this one moves the clock.
    auto call = std::async(std::launch::async, [&] {
        return client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                               Method::GET);
    });
    // Both waits must come before the clock moves. If it advanced before the request was waiting,
    // the deadline would be counted from a later moment, and without a request at the server there
    // would be no late answer to drop.
    ASSERT_TRUE(Soon([&] { return !server_->PathsStartingWith(At("GetAdkDto")).empty(); }));
    // The request waits on the clock for 20 s: it cannot end before they are up.
    ASSERT_TRUE(Soon([&] { return Clock().HasWaiterUntil(started + std::chrono::seconds(20)); }));
    Clock().Advance(std::chrono::seconds(19));
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "20 s are not up";
    // 19 + 1 s reaches the deadline exactly, which is enough to end the wait. get() then blocks
    // until GetDto has returned its failure.
    Clock().Advance(std::chrono::seconds(1));
    EXPECT_FALSE(call.get());

    // Released only after the call has failed, so the answer is certain to be late. The log line
    // is the sign that it has been dealt with; looking at the list before that would prove
    // nothing.
    server_->Release();
    ASSERT_TRUE(Soon([&] {
        return log.Has(LogLevels::Debug, "FWServerData GetDto(): late answer dropped: " +
                                             server_->BaseAddress() + At("GetAdkDto"));
    }));
    EXPECT_TRUE(client_->Lists().adksDto.empty());
}

TEST_F(RequestEngineTest, ANon2xxAnswerFailsAndLeavesTheListAsItWas) {
    CatalogueLists before;
    // Starts with one record, since an empty list could not show the difference between left alone
    // and cleared.
    before.adksDto = Adk::ListFromJsonText(R"([{"AdkId": 3}])");
    client_->SetLists(before);
    server_->Route(std::string(kPrefix) + "GetAdkDto",
                   {500, "<html><body>Internal error</body></html>", "text/html"});

    EXPECT_FALSE(client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                                 Method::GET));
    ASSERT_EQ(client_->Lists().adksDto.size(), 1u);
    EXPECT_EQ(client_->Lists().adksDto[0]->AdkId, 3);
}

// The three answers build on each other: the record with id 3 survives the null result, so the
// malformed text that follows has something to clear.
TEST_F(RequestEngineTest, NullAndMalformedAnswers) {
    LogCapture log;
    CatalogueLists before;
    before.adksDto = Adk::ListFromJsonText(R"([{"AdkId": 3}])");
    client_->SetLists(before);

    // A null result changes nothing and is no failure.
    server_->Route(std::string(kPrefix) + "GetAdkDto", {200, R"({"GetAdkDtoResult":null})"});
    EXPECT_TRUE(client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                                Method::GET));
    EXPECT_EQ(client_->Lists().adksDto.size(), 1u);
    EXPECT_TRUE(log.Has(LogLevels::Debug, "FWServerData SaveDtoResult(): " + server_->BaseAddress() +
                                              At("GetAdkDto") + " returned null"));

    // Text that is no array of records maps to an empty list.
    server_->Route(std::string(kPrefix) + "GetAdkDto", {200, R"({"GetAdkDtoResult":[{"AdkId": 1}, oops]})"});
    // The first record is well formed, yet it is not kept: one bad element empties the whole list.
    // The call still succeeds, because an answer did arrive.
    EXPECT_TRUE(client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                                Method::GET));
    EXPECT_TRUE(client_->Lists().adksDto.empty());

    // An empty body is a failure.
    server_->Route(std::string(kPrefix) + "GetAdkDto", {200, ""});
    EXPECT_FALSE(client_->GetDto(std::vector<std::string>{client_->GetAdkDtoAddress()}, std::nullopt, 20,
                                 Method::GET));
}

TEST_F(RequestEngineTest, AClientTypeWithABlankTravelsAsPercent20AndStillMaps) {
    Info().SetClientType("beta testers");
    ASSERT_TRUE(
        client_->GetDto(std::vector<std::string>{client_->GetFirmwareBasedOnClientTypeDtoAddress(),
                                                 client_->GetDeviceOptionBasedOnClientTypeDtoAddress()},
                        std::nullopt, 20, Method::GET));
    // The server records the path still escaped. The type takes the place of the 0 that stands
    // there when none is set.
    EXPECT_EQ(server_->PathsStartingWith(At("GetFirmwareBasedOnClientTypeDto")),
              std::vector<std::string>{At("GetFirmwareBasedOnClientTypeDto") + "/beta%20testers"});
    // The operation is still recognised with the extra escaped segment behind the tail, and its
    // records go into the firmware list.
    EXPECT_EQ(client_->Lists().firmwaresDto.size(), 3u);
    EXPECT_EQ(client_->Lists().deviceOptionsDto.size(), 1u);
}

TEST_F(RequestEngineTest, LastUpdateAnswerBecomesTheLastUpdateRecord) {
    ASSERT_TRUE(client_->GetDto(std::nullopt, std::vector<std::string>{client_->GetLastUpdateDtoAddress()},
                                10, Method::GET));
    // This answer is kept as a single record outside the lists, and it may be absent, so it is
    // checked before use.
    ASSERT_TRUE(client_->lastUpdate());
    EXPECT_EQ(client_->lastUpdate()->VersionString, "104.5.0");

    server_->Route(std::string(kPrefix) + "GetLastUpdateDto", {200, R"({"GetLastUpdateDtoResult":17})"});
    // The outcome of the call is left open here. What counts is that the earlier record does not
    // stay behind as if it were current.
    client_->GetDto(std::nullopt, std::vector<std::string>{client_->GetLastUpdateDtoAddress()}, 10,
                    Method::GET);
    EXPECT_FALSE(client_->lastUpdate()) << "a number is no update record";
}

TEST_F(RequestEngineTest, UserIdRegistrationStoresTheAnsweredId) {
    LogCapture log;
    // Sends the stored id, 0 so far, as the last segment and stores the number that comes back.
    // The call has finished its work when it returns, so nothing has to be waited for.
    client_->CheckUserId();
    EXPECT_EQ(server_->PathsStartingWith(std::string(kPrefix) + "UpdateUserIdDto"),
              std::vector<std::string>{std::string(kPrefix) + "UpdateUserIdDto/0"});
    EXPECT_EQ(Info().GetUserId(), 1234);
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "FWServerData CheckUserId(): UserId is successfully updated to 1234"));

    // An answer that is no number keeps the stored id; the call itself went through.
    server_->Route(std::string(kPrefix) + "UpdateUserIdDto", {200, R"({"UpdateUserIdDtoResult":"none"})"});
    // The same log text is expected again, so without clearing, the line of the first call would
    // satisfy the second check.
    log.Clear();
    client_->CheckUserId();
    // The id stored by the first call is now the one sent.
    EXPECT_EQ(server_->Paths().back(), std::string(kPrefix) + "UpdateUserIdDto/1234");
    EXPECT_EQ(Info().GetUserId(), 1234);
    EXPECT_TRUE(
        log.Has(LogLevels::Debug, "FWServerData CheckUserId(): UserId is successfully updated to 1234"));

    // Without statistics nothing is sent.
    Info().SetIsCollectStatistics(false);
    // Earlier calls have already left requests behind, so the count is compared instead of
    // expecting none.
    const auto sent = server_->Requests().size();
    client_->CheckUserId();
    EXPECT_EQ(server_->Requests().size(), sent);
}

}  // namespace
