/*
 * Runs libcurl clients against HttpsFixtureServer and checks what fixtures rely on: routing, the
 * recorded paths, the certificate demanded of a client, and what stopping does to an open
 * connection. Each test makes its own server, adds routes and sends requests through Get(), which
 * reports curl's result, the HTTP status and the body apart, so that a failed handshake can be
 * told from an HTTP error. The last test keeps one curl handle so that its connection outlives a
 * request.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/TestEnvironment.h"

namespace {

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// curl may hand over a body in several pieces, so each is appended. Returning less than size *
// count would make curl fail the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// With `kept`, the caller's handle is used and left open, so its connection can serve the next
// call; otherwise a handle is made and freed here. When the transfer fails before a response, the
// status stays 0.
Answer Get(const std::string& url, bool withClientCertificate, const std::string& ca, CURL* kept = nullptr) {
    const auto& certs = testsupport::TestCertificates::Shared();
    Answer answer;
    CURL* curl = kept != nullptr ? kept : curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    // Only a server that never answers ends a request: a loaded machine may take seconds for a handshake.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(testsupport::kPatienceMs));
    if (withClientCertificate) {
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "P12");
        curl_easy_setopt(curl, CURLOPT_SSLCERT, certs.clientP12.c_str());
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, certs.clientP12Password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    answer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    if (kept == nullptr) curl_easy_cleanup(curl);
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
    // The path is recorded as it was sent: %20 is not decoded to a space.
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

TEST(HttpsFixtureServerTest, StopEndsTheConnectionsAClientKeepsOpen) {
    testsupport::HttpsFixtureServer server({.keepAlive = true});
    server.Route("/x", {200, "{}"});
    const auto& ca = testsupport::TestCertificates::Shared().caCertificate;
    CURL* client = curl_easy_init();
    EXPECT_EQ(Get(server.BaseAddress() + "/x", true, ca, client).status, 200);
    EXPECT_EQ(Get(server.BaseAddress() + "/x", true, ca, client).status, 200);
    EXPECT_EQ(server.Handshakes(), 1) << "both requests on one connection";
    EXPECT_EQ(server.ResumedHandshakes(), 0);
    curl_socket_t socket = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(client, CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
    ASSERT_NE(socket, CURL_SOCKET_BAD);

    // The server waits 10 s for an idle connection's next request; stopping ends it at once.
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    // The 8 s are shorter than the server's 10 s wait for an idle connection, so a server that
    // merely let that wait run out would fail here.
    pollfd ended{socket, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 8000), 1);
    char bytes[256];
    ssize_t read = 0;
    // Bytes sent before the close, such as a TLS alert, are read away first. Then 0 means the end
    // of the connection, while -1 would mean it is still open with nothing to read, or broken.
    while ((read = ::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(read, 0) << "the client reads the end of its connection";
    stopped.get();
    curl_easy_cleanup(client);
}

}  // namespace
