#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/support/HttpsFixtureServer.h"

namespace {

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Answer Get(const std::string& url, bool withClientCertificate, const std::string& ca) {
    const auto& certs = testsupport::TestCertificates::Shared();
    Answer answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    if (withClientCertificate) {
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "P12");
        curl_easy_setopt(curl, CURLOPT_SSLCERT, certs.clientP12.c_str());
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, certs.clientP12Password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    return answer;
}

TEST(HttpsFixtureServerTest, AnswersClientsWithTheIdentityAndRecordsRawPaths) {
    testsupport::HttpsFixtureServer server;
    server.Route("/json/GetThing", {200, R"({"GetThingResult": [1]})"});
    server.Route("/json/GetThing/Broken", {500, "<html>oops</html>", "text/html"});
    const auto& ca = testsupport::TestCertificates::Shared().caCertificate;

    auto ok = Get(server.BaseAddress() + "/json/GetThing/a%20b", true, ca);
    EXPECT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"GetThingResult": [1]})");
    EXPECT_EQ(Get(server.BaseAddress() + "/json/GetThing/Broken", true, ca).status, 500)
        << "longest prefix wins";
    EXPECT_EQ(Get(server.BaseAddress() + "/elsewhere", true, ca).status, 404);
    ASSERT_FALSE(server.Paths().empty());
    EXPECT_EQ(server.Paths().front(), "/json/GetThing/a%20b");

    EXPECT_NE(Get(server.BaseAddress() + "/json/GetThing", false, ca).code, CURLE_OK)
        << "a client without the identity is turned away";
}

TEST(HttpsFixtureServerTest, AServerOfAnotherCaIsNotTrusted) {
    testsupport::HttpsFixtureServer server(true, true);
    server.Route("/", {200, "{}"});
    const auto& ca = testsupport::TestCertificates::Shared().caCertificate;
    EXPECT_NE(Get(server.BaseAddress() + "/", true, ca).code, CURLE_OK);
}

}  // namespace
