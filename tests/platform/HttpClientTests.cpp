/*
 * Drives HttpClient against HTTPS fixture servers and checks both the answer a caller gets and
 * what the server saw: requests, client ports, full and resumed handshakes. The fixture gives its
 * client a CA, a source of client identities and a generous time limit, and its fetch helper turns
 * the asynchronous completion into a blocking call. A test sets up its routes before it sends
 * requests, and releases the server where answers are held. A replacement getaddrinfo, with state
 * under one mutex, keeps a chosen look-up hanging while a client stops. The last tests need no
 * server and check text decoding and path encoding.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/http/HttpClient.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestEnvironment.h"

using platform::http::ClientIdentity;
using platform::http::HttpClient;
using platform::http::Response;
using testsupport::FixtureResponse;
using testsupport::HttpsFixtureServer;
using testsupport::TestCertificates;

namespace {

// Look-ups of this name hang, as they do when the name server stops answering, until the test lets them
// go; every other name is looked up as usual.
constexpr const char* kHangingName = "lookup-hangs.test";

// Shared by the resolver thread inside getaddrinfo and the test that steers it, so both counters
// of progress are read and written under the mutex. A test learns from hanging that a look-up has
// arrived, and ends the wait by setting released and notifying.
struct HangingLookups {
    std::mutex mutex;
    std::condition_variable changed;
    int hanging = 0;
    bool released = false;
};

// The object is allocated once and not destroyed, so a look-up thread that outlives its client, or
// runs on into the program's end, still finds a live mutex and condition variable.
HangingLookups& Lookups() {
    static auto* lookups = new HangingLookups();
    return *lookups;
}

}  // namespace

// Takes the place of the C library's for curl's resolver thread.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    // A null node is legal for getaddrinfo, and strcmp must not see it.
    if (node != nullptr && std::strcmp(node, kHangingName) == 0) {
        auto& lookups = Lookups();
        std::unique_lock lock(lookups.mutex);
        // The count goes up before the wait begins, and the wait gives up the mutex, so a test can
        // see the look-up as hanging while it sleeps.
        ++lookups.hanging;
        lookups.changed.notify_all();
        // Bounded, so that a test that fails still ends.
        lookups.changed.wait_for(lock, testsupport::kPatience, [&] { return lookups.released; });
        // The wait has taken the mutex again by now, whether it was released or ran out of time,
        // so the count drops under the lock. A count of zero tells the test that the look-up is
        // past its wait.
        --lookups.hanging;
        lookups.changed.notify_all();
        // The look-up ends as a temporary failure without writing to result, so there is no
        // address list for the caller to free.
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition that comes after this one in the search order; a plain call
    // by name would come back here and recurse. The static makes the search happen once, even with
    // several resolver threads.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, result);
}

namespace {

// A file that cannot be opened gives an empty vector, not an error; for the identity file this
// shows up as a failed import in SetUp.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a client that trusts the test CA and presents the test identity. Tests that
// change settings or count connections closely build a client of their own and pass it to the
// static helpers.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& certs = TestCertificates::Shared();
        identity_ = ClientIdentity::ImportPkcs12(ReadBytes(certs.clientP12), certs.clientP12Password);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
        // identity.
        ASSERT_TRUE(identity_);
        Configure(client_);
    }

    void Configure(HttpClient& client) {
        // The lambda reads identity_ when it is called, not when it is set. A test can therefore
        // assign a new identity to the member and have the client present it without another
        // SetTls.
        client.SetTls({TestCertificates::Shared().caCertificate, [this] { return identity_; }});
        // Only a guard against a request that never ends: a loaded machine takes seconds for a handshake.
        client.SetRequestTimeout(testsupport::kPatience);
    }

    Response Fetch(const std::string& method, const std::string& url) { return Fetch(client_, method, url); }

    // Sends one request and blocks the calling thread until its completion has run. The completion
    // refers to locals of this function, which stay alive because the function returns only after
    // the answer is set. A client that left a request unanswered would hang the test here.
    static Response Fetch(HttpClient& client, const std::string& method, const std::string& url) {
        std::promise<Response> answer;
        auto done = [&](const Response& response) {
            EXPECT_TRUE(client.DelegateQueue().IsCurrent()) << "completions run on the delegate queue";
            answer.set_value(response);
        };
        // Any method other than PUT is sent as a GET.
        if (method == "PUT") {
            client.Put(url, done);
        } else {
            client.Get(url, done);
        }
        return answer.get_future().get();
    }

    // Leaves `count` idle connections to `server` in the client's pool, as earlier reads of a real
    // service do.
    static std::set<int> OpenConnections(HttpClient& client, HttpsFixtureServer& server, int count) {
        // The last field holds each answer until Release. Without it an early request could finish
        // and lend its connection to a later one, and fewer than count connections would be
        // opened.
        server.Route("/warm", {200, "{}", "application/json", std::chrono::milliseconds(0), true});
        std::atomic<int> done{0};
        for (int i = 0; i < count; ++i)
            client.Get(server.BaseAddress() + "/warm", [&](const Response&) { ++done; });
        // All requests in the server at once: each has a connection of its own.
        EXPECT_TRUE(testsupport::Eventually([&] { return server.Requests().size() == std::size_t(count); },
                                            testsupport::kPatience));
        // Once all requests have arrived the answers may go out. The wait for done that follows
        // makes sure that every completion has run before the local counter goes out of scope and
        // the connections count as idle.
        server.Release();
        EXPECT_TRUE(testsupport::Eventually([&] { return done == count; }, testsupport::kPatience));
        // The client's port identifies a connection from the server's side: three requests from
        // three ports came over three connections.
        std::set<int> ports;
        for (const auto& request : server.Requests())
            ports.insert(request.remotePort);
        EXPECT_EQ(ports.size(), std::size_t(count));
        // Forgets the warm-up requests, so that the caller's later counts start from zero.
        server.ClearRequests();
        return ports;
    }

    // Declared before client_ and so destroyed after it: the client's identity source reads this
    // member through the fixture.
    std::shared_ptr<ClientIdentity> identity_;
    HttpClient client_;
};

// The route is registered for the start of the path only, and the request adds two more segments
// to it; the fixture server answers it all the same.
TEST_F(HttpClientTest, GetPresentsTheClientIdentityAndReturnsTheBody) {
    HttpsFixtureServer server;
    server.Route("/json/GetAdkDto", {200, R"({"GetAdkDtoResult":[]})"});
    const Response response = Fetch("GET", server.BaseAddress() + "/json/GetAdkDto/Zyr_Updater_Mac/104.1.0");
    EXPECT_TRUE(response.Succeeded()) << response.error;
    EXPECT_EQ(response.Text(), R"({"GetAdkDtoResult":[]})");
    EXPECT_EQ(identity_->SubjectCommonName(), "ZyrUpdaterClient");
}

// A 500 is a complete answer: its status is passed on, yet it does not count as success. The path
// must arrive as it was given, with %20 neither decoded to a blank nor escaped again to %2520.
TEST_F(HttpClientTest, PutCarriesNoBodyAndErrorStatusesAreReported) {
    HttpsFixtureServer server;
    server.Route("/json/UpdateUserDataDto", {500, "<html>broken</html>", "text/html"});
    const Response response = Fetch("PUT", server.BaseAddress() + "/json/UpdateUserDataDto/1/a%20b");
    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.Succeeded());
    // Stops the test here if the count is wrong, since the lines below index the first request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].method, "PUT");
    EXPECT_EQ(server.Requests()[0].body, "");
    EXPECT_EQ(server.Requests()[0].path, "/json/UpdateUserDataDto/1/a%20b");
}

// The route would answer the request with a 200, so a failure can only come from the refused
// certificate. The body is absent rather than empty, which tells no answer from an answer without
// content.
TEST_F(HttpClientTest, ServerOfAnotherCaIsRefused) {
    HttpsFixtureServer server(true, true);
    server.Route("/", {200, "{}"});
    const Response response = Fetch("GET", server.BaseAddress() + "/x");
    EXPECT_FALSE(response.error.empty());
    EXPECT_FALSE(response.body.has_value());
    EXPECT_TRUE(server.Requests().empty()) << "nothing reaches a server we do not trust";
}

// Goes from the right CA to a wrong one, to none of its own, and back, with the same server
// throughout. A client that kept a connection or a session from the first fetch would wrongly
// succeed in the middle two.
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
    // One request from the first fetch and one from the last; the two refused ones ended before
    // any request was sent.
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(HttpClientTest, WithoutIdentityTheServerTurnsTheClientAway) {
    HttpsFixtureServer server;
    server.Route("/", {200, "{}"});
    // The CA is still the right one, so the client accepts the server; what is lacking is a source
    // for the client's own certificate.
    client_.SetTls({TestCertificates::Shared().caCertificate, nullptr});
    EXPECT_FALSE(Fetch("GET", server.BaseAddress() + "/x").Succeeded());
}

TEST_F(HttpClientTest, OversizedAnswersAndTimeOutsFail) {
    HttpsFixtureServer server;
    server.Route("/big", {200, std::string(4096, 'x')});
    server.Route("/slow", {200, "{}", "application/json", std::chrono::milliseconds(0), true});
    // The body of 4096 bytes is four times this limit. The short time limit is set only after this
    // fetch, so that the size alone makes it fail.
    client_.SetMaximumBodySize(1024);
    const Response big = Fetch("GET", server.BaseAddress() + "/big");
    EXPECT_FALSE(big.error.empty());
    EXPECT_FALSE(big.body.has_value()) << "a truncated answer is no answer";

    client_.SetRequestTimeout(std::chrono::milliseconds(200));
    const Response slow = Fetch("GET", server.BaseAddress() + "/slow");
    EXPECT_FALSE(slow.error.empty());
    // Lets the held answer go before the server is destroyed at the end of the test.
    server.Release();
}

TEST_F(HttpClientTest, ManyRequestsRunTogether) {
    // The server holds every answer: all requests can only arrive if none waits for another.
    HttpsFixtureServer server;
    // The one route serves /r/0 to /r/5, and its last field holds the answers.
    server.Route("/r", {200, "{}", "application/json", std::chrono::milliseconds(0), true});
    constexpr int kRequests = 6;
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
        client_.Get(server.BaseAddress() + "/r/" + std::to_string(i), [&](const Response&) { ++done; });
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return server.Requests().size() == kRequests; },
                                        testsupport::kPatience));
    // All six requests are in the server and none is answered yet, which shows that they are under
    // way at the same time.
    EXPECT_EQ(done, 0);
    server.Release();
    // Waits for the last completion as well because client_ outlives this function, while the
    // completions count in a local variable.
    ASSERT_TRUE(testsupport::Eventually([&] { return done == kRequests; }, testsupport::kPatience));
}

TEST_F(HttpClientTest, ANewConnectionResumesTheSessionOfAnEarlierOneOfTheSameIdentity) {
    HttpsFixtureServer server;  // one request per connection
    HttpClient client;
    Configure(client);
    server.Route("/x", {200, "{}"});
    const std::string url = server.BaseAddress() + "/x";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    // Each fetch makes its own connection: the first handshake is a full one, the next two resume,
    // which gives 3 and 2.
    EXPECT_EQ(server.Handshakes(), 3);
    EXPECT_EQ(server.ResumedHandshakes(), 2) << "certificates only on the first connection";

    // The same key and certificate read again: the session of the identity before is not used.
    identity_ = ClientIdentity::ImportPkcs12(ReadBytes(TestCertificates::Shared().clientP12),
                                             TestCertificates::Shared().clientP12Password);
    // The source returns another identity object now, and that alone sets the old session aside.
    // This fetch makes the fourth handshake in full, so the resumed count stays at 2; the one
    // after it resumes the new session, which gives 5 and 3.
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.ResumedHandshakes(), 2);
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.Handshakes(), 5);
    EXPECT_EQ(server.ResumedHandshakes(), 3);
}

// A plain function whose address can be handed to SetTls repeatedly as the same source. The static
// makes it return the same identity object on each call, so neither the source nor the identity
// differs between two settings.
std::shared_ptr<ClientIdentity> TheTestIdentity() {
    static const auto identity = ClientIdentity::ImportPkcs12(ReadBytes(TestCertificates::Shared().clientP12),
                                                              TestCertificates::Shared().clientP12Password);
    return identity;
}

TEST_F(HttpClientTest, TheSameSettingsSetAgainKeepTheConnections) {
    const auto& certs = TestCertificates::Shared();
    // With keepAlive a connection serves more than one request, so the number of handshakes tells
    // how many connections were opened.
    HttpsFixtureServer server({.keepAlive = true});
    HttpClient client;
    // Set directly because Configure installs a lambda, and a lambda is not recognised as the same
    // source when set again.
    client.SetTls({certs.caCertificate, &TheTestIdentity});
    server.Route("/x", {200, "{}"});
    const std::string url = server.BaseAddress() + "/x";
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    client.SetTls({certs.caCertificate, &TheTestIdentity});
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.Handshakes(), 1);

    // A wrapper cannot be told from another source of identities.
    client.SetTls({certs.caCertificate, [] { return TheTestIdentity(); }});
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    // CA and identity are unchanged and only the source is another object, yet the client opens a
    // second connection, with a full handshake.
    EXPECT_EQ(server.Handshakes(), 2);
    EXPECT_EQ(server.ResumedHandshakes(), 0) << "nor its sessions";
}

TEST_F(HttpClientTest, AConnectionIsUsedAgainOnlyUnderTheSettingsItWasMadeWith) {
    const auto& certs = TestCertificates::Shared();
    HttpsFixtureServer server({.keepAlive = true});
    HttpClient client;
    Configure(client);
    server.Route("/x", {200, "{}"});
    const std::string url = server.BaseAddress() + "/x";
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.Handshakes(), 1) << "the second request on the first one's connection";

    // The first connection is still open and would carry this request if the pool ignored the CA
    // it was checked against.
    client.SetTls({certs.otherCaCertificate, [this] { return identity_; }});
    EXPECT_FALSE(Fetch(client, "GET", url).Succeeded()) << "not on the connection trusted before";
    client.SetTls({certs.caCertificate, [this] { return identity_; }});
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    const auto requests = server.Requests();
    // Two requests before the change, none from the refused fetch, one after it: the entries at 0
    // and 2 are the first and the last.
    ASSERT_EQ(requests.size(), 3u);
    // Going back to the first CA does not bring back the connection made under it.
    EXPECT_NE(requests[2].remotePort, requests[0].remotePort);
}

TEST_F(HttpClientTest, AConnectionIdleForItsLifetimeIsNotUsedAgain) {
    // The lifetime runs on the program's clock: a slow machine takes no time off it.
    const auto clock = std::make_shared<platform::FakeClock>();
    platform::SetClock(clock);
    // Takes the fake clock out again even when an assertion leaves the test early. Declared before
    // the server and the client, it is destroyed after them, so both spend their whole life on the
    // fake clock.
    struct Restore {
        ~Restore() { platform::SetClock(nullptr); }
    } restore;
    HttpsFixtureServer server({.keepAlive = true});
    HttpClient client;
    Configure(client);
    constexpr std::chrono::milliseconds kLifetime{200};
    client.SetIdleConnectionLifetime(kLifetime);
    server.Route("/x", {200, "{}"});
    const std::string url = server.BaseAddress() + "/x";
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    // Idle for 199 of 200 ms, the connection is still used.
    clock->Advance(kLifetime - std::chrono::milliseconds(1));
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.Handshakes(), 1) << "idle for less than its lifetime";
    // Now 200 ms have passed since the last request. The limit itself already counts as too long,
    // so a new connection is made.
    clock->Advance(kLifetime);
    EXPECT_TRUE(Fetch(client, "GET", url).Succeeded());
    EXPECT_EQ(server.Handshakes(), 2);
    EXPECT_EQ(server.ResumedHandshakes(), 1) << "the session outlives the connection";
}

TEST_F(HttpClientTest, ARequestWhoseConnectionDropsIsNotSentAgainButAGetOnceOnANewConnection) {
    // One way of losing the connection, with the number of times the request must reach the
    // server.
    struct Case {
        const char* method;
        FixtureResponse route;
        std::size_t sends;
    };
    // A dropped connection leaves open whether the server has acted on the request, so a PUT goes
    // out once, while a GET, which only reads, may be repeated.
    const Case cases[] = {
        {"PUT", {.drop = true}, 1},
        {"GET", {.drop = true}, 2},
        // Part of the answer came: even a GET is not asked again.
        {"GET", {.body = std::string(64, 'x'), .cutAfter = 10}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.route.drop ? " dropped" : " cut"));
        HttpsFixtureServer server({.keepAlive = true});
        HttpClient client;  // gone before the server, with its idle connections
        Configure(client);
        // Three idle connections are pooled so that a second attempt could pick another old one;
        // its port would then be found in this set.
        const std::set<int> pooled = OpenConnections(client, server, 3);
        server.Route("/r", c.route);
        const Response response = Fetch(client, c.method, server.BaseAddress() + "/r");
        // The route drops each attempt, so the GET fails too: it is sent twice, and not a third
        // time.
        EXPECT_FALSE(response.Succeeded());
        EXPECT_FALSE(response.error.empty());
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), c.sends);
        if (c.sends == 2) {
            EXPECT_EQ(requests[1].method, "GET");
            EXPECT_FALSE(pooled.count(requests[1].remotePort)) << "the second goes out on a new connection";
        }
    }
}

TEST_F(HttpClientTest, StoppedItAnswersTheRequestUnderWayAndEveryLaterOneAsFailedAndSendsNothingMore) {
    // A caller may wait for an answer (a read cycle waits for its requests): none is left unanswered.
    HttpsFixtureServer server;
    server.Route("/held", {.hold = true});
    std::promise<Response> underWay;
    client_.Get(server.BaseAddress() + "/held",
                [&](const Response& response) { underWay.set_value(response); });
    // The request must have reached the server before the stop; otherwise the test would cover one
    // that was not yet sent.
    ASSERT_TRUE(testsupport::Eventually([&] { return server.Held() == 1; }));

    ASSERT_TRUE(client_.Stop(testsupport::kPatience));
    auto answered = underWay.get_future();
    ASSERT_EQ(answered.wait_for(testsupport::kPatience), std::future_status::ready)
        << "the request under way was never answered";
    const Response cut = answered.get();
    EXPECT_FALSE(cut.Succeeded());
    // No status line came from the server, so the status stays at 0.
    EXPECT_EQ(cut.status, 0);
    EXPECT_FALSE(cut.error.empty());

    const std::size_t sent = server.Requests().size();
    // Fetch blocks until its completion runs, so its return also shows that a stopped client still
    // answers on the delegate queue.
    const Response later = Fetch("GET", server.BaseAddress() + "/held");
    EXPECT_FALSE(later.Succeeded());
    EXPECT_FALSE(later.error.empty());
    EXPECT_EQ(server.Requests().size(), sent) << "a request went out after the client stopped";
    EXPECT_TRUE(client_.Stop(std::chrono::milliseconds(0))) << "stopping again waits for nothing";
    server.Release();
}

TEST_F(HttpClientTest, AStopLeavesANameLookUpThatHangsToFinishOnItsOwn) {
    // The program's end must not wait for a name server that stopped answering: the worker ends, the
    // request is answered as failed, and the look-up's thread is left behind (it touches only its own).
    auto& lookups = Lookups();
    {
        // The state lives as long as the process, so a repeated run of this test would find
        // released still set from the run before.
        std::lock_guard guard(lookups.mutex);
        lookups.released = false;
    }
    const auto hanging = [&lookups] {
        std::lock_guard guard(lookups.mutex);
        return lookups.hanging;
    };
    std::promise<Response> underWay;
    // Needs no server, because the look-up of this name does not yield an address to connect to.
    client_.Get(std::string("http://") + kHangingName + "/catalogue",
                [&](const Response& response) { underWay.set_value(response); });
    ASSERT_TRUE(testsupport::Eventually([&] { return hanging() == 1; }));

    ASSERT_TRUE(client_.Stop(testsupport::kPatience));
    // The count is still 1 after Stop has returned: the look-up is in its wait and the worker
    // ended without it.
    EXPECT_EQ(hanging(), 1) << "the stop waited until the look-up gave up";
    auto answered = underWay.get_future();
    ASSERT_EQ(answered.wait_for(testsupport::kPatience), std::future_status::ready);
    EXPECT_FALSE(answered.get().Succeeded());
    {
        std::lock_guard guard(lookups.mutex);
        lookups.released = true;
    }
    lookups.changed.notify_all();
    // Waits until the look-up is past its wait, so that its count does not carry over into a later
    // run.
    EXPECT_TRUE(testsupport::Eventually([&] { return hanging() == 0; }));
}

TEST_F(HttpClientTest, AnHttpsAnswerDoesNotRedirectToPlainHttp) {
    // A plain listener where the redirect points: nothing may connect to it.
    const testsupport::SilentListener listener;
    ASSERT_TRUE(listener.Listens());
    const std::string plain = listener.Address();

    HttpsFixtureServer server;
    server.Route("/down", {.status = 302, .location = plain + "/x"});
    // Stays on https and on the trusted server, so it must be followed. This shows that the
    // failure of the other redirect comes from its plain address and not from redirects in
    // general.
    server.Route("/across", {.status = 302, .location = server.BaseAddress() + "/there"});
    server.Route("/there", {200, "{}"});
    const Response down = Fetch("GET", server.BaseAddress() + "/down");
    EXPECT_FALSE(down.Succeeded());
    EXPECT_FALSE(down.error.empty());
    EXPECT_FALSE(listener.WasReached()) << "a connection to the plain address was made";

    const Response across = Fetch("GET", server.BaseAddress() + "/across");
    EXPECT_TRUE(across.Succeeded()) << across.error;
    EXPECT_EQ(across.Text(), "{}");
}

// A refusal for want of trust is told apart from a server that does not answer: a certificate refused, the
// request sent on to where it is not followed (plain http, a server of another authority, on and on).
TEST_F(HttpClientTest, ARefusalForWantOfTrustIsToldApartFromAServerThatDoesNotAnswer) {
    HttpsFixtureServer otherAuthority({.certificate = testsupport::ServerCertificate::OtherCa});
    HttpsFixtureServer server;
    server.Route("/plain", {.status = 302, .location = "http://127.0.0.1:9/x"});
    server.Route("/across", {.status = 302, .location = otherAuthority.BaseAddress() + "/x"});
    server.Route("/loop", {.status = 302, .location = server.BaseAddress() + "/loop"});
    // An address that a server really had and has given up: a connection to it finds nobody
    // listening.
    HttpsFixtureServer down;
    const std::string downAddress = down.BaseAddress();
    down.Stop();
    // The counts include the redirect that is refused: the one to plain http is not followed but
    // gives 1. The one to another authority is followed and then fails on the certificate, so it
    // sets certificateRefused and not redirectRefused. The loop is ended with a count of 8.
    const struct {
        const char* name;
        std::string url;
        bool certificateRefused;
        bool redirectRefused;
        long redirects;
    } cases[] = {
        {"another authority's certificate", otherAuthority.BaseAddress() + "/x", true, false, 0},
        {"a redirect to plain http", server.BaseAddress() + "/plain", false, true, 1},
        {"a redirect to a server of another authority", server.BaseAddress() + "/across", true, false, 1},
        {"redirects on and on", server.BaseAddress() + "/loop", false, true, 8},
        {"a server that is down", downAddress + "/x", false, false, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const Response response = Fetch("GET", each.url);
        EXPECT_FALSE(response.Succeeded());
        EXPECT_FALSE(response.error.empty());
        EXPECT_EQ(response.certificateRefused, each.certificateRefused) << response.error;
        EXPECT_EQ(response.redirectRefused, each.redirectRefused) << response.error;
        EXPECT_EQ(response.redirects, each.redirects);
    }
    // Reached twice, directly and through the redirect, and refused both times before a request
    // was sent.
    EXPECT_TRUE(otherAuthority.Requests().empty());
}

// Text is handed out only if the whole body is valid UTF-8. The byte 0xC3 opens a sequence of two
// bytes and the body ends there, so even the valid "ok" before it is not returned.
TEST(HttpTextTest, InvalidUtf8IsNoText) {
    Response response;
    response.body = std::vector<std::uint8_t>{'o', 'k', 0xC3};
    EXPECT_FALSE(response.Text().has_value());
    // One complete character of three bytes, returned unchanged.
    response.body = std::vector<std::uint8_t>{0xE4, 0xBD, 0xA0};
    EXPECT_EQ(response.Text(), "\xE4\xBD\xA0");
    response.body.reset();
    EXPECT_FALSE(response.Text().has_value());
}

// EncodeBlanks takes a whole path and leaves its slashes; EncodePathSegment takes a single
// segment, so a slash, question mark, hash or percent sign inside it must be escaped to remain
// data. A segment of two dots is escaped because it would otherwise mean the parent folder, while
// the dot in 1.2 stays.
TEST(HttpEncodingTest, SegmentsAndBlanks) {
    EXPECT_EQ(platform::http::EncodeBlanks("/a b/c"), "/a%20b/c");
    EXPECT_EQ(platform::http::EncodePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
    EXPECT_EQ(platform::http::EncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(platform::http::EncodePathSegment("1.2-x_y~"), "1.2-x_y~");
    // Bytes that are no PKCS#12 container give a null pointer, which callers test for.
    EXPECT_EQ(ClientIdentity::ImportPkcs12({1, 2, 3}, "x"), nullptr);
}

}  // namespace
