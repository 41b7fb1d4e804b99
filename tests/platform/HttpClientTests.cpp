#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>

#include "platform/http/HttpClient.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/TestEnvironment.h"

using platform::http::ClientIdentity;
using platform::http::HttpClient;
using platform::http::Response;
using testsupport::HttpsFixtureServer;
using testsupport::TestCertificates;

namespace {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& certs = TestCertificates::Shared();
        identity_ = ClientIdentity::ImportPkcs12(ReadBytes(certs.clientP12), certs.clientP12Password);
        ASSERT_TRUE(identity_);
        client_.SetTls({certs.caCertificate, [this] { return identity_; }});
        client_.SetRequestTimeout(std::chrono::milliseconds(5000));
    }

    Response Fetch(const std::string& method, const std::string& url) {
        std::promise<Response> answer;
        auto done = [&](const Response& response) {
            EXPECT_TRUE(client_.DelegateQueue().IsCurrent()) << "completions run on the delegate queue";
            answer.set_value(response);
        };
        if (method == "PUT") {
            client_.Put(url, done);
        } else {
            client_.Get(url, done);
        }
        return answer.get_future().get();
    }

    std::shared_ptr<ClientIdentity> identity_;
    HttpClient client_;
};

TEST_F(HttpClientTest, GetPresentsTheClientIdentityAndReturnsTheBody) {
    HttpsFixtureServer server;
    server.Route("/json/GetAdkDto", {200, R"({"GetAdkDtoResult":[]})"});
    const Response response = Fetch("GET", server.BaseAddress() + "/json/GetAdkDto/Zyr_Updater_Mac/104.1.0");
    EXPECT_TRUE(response.Succeeded()) << response.error;
    EXPECT_EQ(response.Text(), R"({"GetAdkDtoResult":[]})");
    EXPECT_EQ(identity_->SubjectCommonName(), "ZyrUpdaterClient");
}

TEST_F(HttpClientTest, PutCarriesNoBodyAndErrorStatusesAreReported) {
    HttpsFixtureServer server;
    server.Route("/json/UpdateUserDataDto", {500, "<html>broken</html>", "text/html"});
    const Response response = Fetch("PUT", server.BaseAddress() + "/json/UpdateUserDataDto/1/a%20b");
    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.Succeeded());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "PUT");
    EXPECT_EQ(server.Requests()[0].body, "");
    EXPECT_EQ(server.Requests()[0].path, "/json/UpdateUserDataDto/1/a%20b");
}

TEST_F(HttpClientTest, ServerOfAnotherCaIsRefused) {
    HttpsFixtureServer server(true, true);
    server.Route("/", {200, "{}"});
    const Response response = Fetch("GET", server.BaseAddress() + "/x");
    EXPECT_FALSE(response.error.empty());
    EXPECT_FALSE(response.body.has_value());
    EXPECT_TRUE(server.Requests().empty()) << "nothing reaches a server we do not trust";
}

TEST_F(HttpClientTest, AChangedCaSettingTakesEffectOnTheNextConnection) {
    const auto& certs = TestCertificates::Shared();
    HttpsFixtureServer server;
    server.Route("/x", {200, "{}"});
    EXPECT_TRUE(Fetch("GET", server.BaseAddress() + "/x").Succeeded());
    client_.SetTls({certs.otherCaCertificate, [this] { return identity_; }});
    EXPECT_FALSE(Fetch("GET", server.BaseAddress() + "/x").Succeeded()) << "no resumed trust from before";
    client_.SetTls({std::nullopt, [this] { return identity_; }});
    EXPECT_FALSE(Fetch("GET", server.BaseAddress() + "/x").Succeeded()) << "the system store alone";
    client_.SetTls({certs.caCertificate, [this] { return identity_; }});
    EXPECT_TRUE(Fetch("GET", server.BaseAddress() + "/x").Succeeded());
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(HttpClientTest, WithoutIdentityTheServerTurnsTheClientAway) {
    HttpsFixtureServer server;
    server.Route("/", {200, "{}"});
    client_.SetTls({TestCertificates::Shared().caCertificate, nullptr});
    EXPECT_FALSE(Fetch("GET", server.BaseAddress() + "/x").Succeeded());
}

TEST_F(HttpClientTest, OversizedAnswersAndTimeOutsFail) {
    HttpsFixtureServer server;
    server.Route("/big", {200, std::string(4096, 'x')});
    server.Route("/slow", {200, "{}", "application/json", std::chrono::milliseconds(0), true});
    client_.SetMaximumBodySize(1024);
    const Response big = Fetch("GET", server.BaseAddress() + "/big");
    EXPECT_FALSE(big.error.empty());
    EXPECT_FALSE(big.body.has_value()) << "a truncated answer is no answer";

    client_.SetRequestTimeout(std::chrono::milliseconds(200));
    const Response slow = Fetch("GET", server.BaseAddress() + "/slow");
    EXPECT_FALSE(slow.error.empty());
    server.Release();
}

TEST_F(HttpClientTest, ManyRequestsRunTogether) {
    // The server holds every answer: all requests can only arrive if none waits for another.
    HttpsFixtureServer server;
    server.Route("/r", {200, "{}", "application/json", std::chrono::milliseconds(0), true});
    constexpr int kRequests = 6;
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
        client_.Get(server.BaseAddress() + "/r/" + std::to_string(i), [&](const Response&) { ++done; });
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return server.Requests().size() == kRequests; }));
    EXPECT_EQ(done, 0);
    server.Release();
    ASSERT_TRUE(testsupport::Eventually([&] { return done == kRequests; }));
}

TEST(HttpTextTest, InvalidUtf8IsNoText) {
    Response response;
    response.body = std::vector<std::uint8_t>{'o', 'k', 0xC3};
    EXPECT_FALSE(response.Text().has_value());
    response.body = std::vector<std::uint8_t>{0xE4, 0xBD, 0xA0};
    EXPECT_EQ(response.Text(), "\xE4\xBD\xA0");
    response.body.reset();
    EXPECT_FALSE(response.Text().has_value());
}

TEST(HttpEncodingTest, SegmentsAndBlanks) {
    EXPECT_EQ(platform::http::EncodeBlanks("/a b/c"), "/a%20b/c");
    EXPECT_EQ(platform::http::EncodePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
    EXPECT_EQ(platform::http::EncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(platform::http::EncodePathSegment("1.2-x_y~"), "1.2-x_y~");
    EXPECT_EQ(ClientIdentity::ImportPkcs12({1, 2, 3}, "x"), nullptr);
}

}  // namespace
