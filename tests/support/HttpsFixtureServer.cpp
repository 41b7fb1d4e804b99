#include "tests/support/HttpsFixtureServer.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/TestEnvironment.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

void Run(const std::string& folder, const std::string& command) {
    const std::string line = "cd '" + folder + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("certificate command failed: " + command);
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

namespace {

constexpr char kClientP12Password[] = "fixture-pass";

// Makes every certificate of TestCertificates in `folder`.
void MakeCertificates(const std::string& folder) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run(folder,
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=Corvane Test CA'");
    Run(folder, "openssl req -x509 " + ec +
                    " -keyout other-ca.key -out other-ca.crt -days 2 -subj '/CN=Somebody Else CA'");
    Run(folder, "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext");
    Run(folder, "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'");
    Run(folder,
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile server.ext");
    Run(folder, "openssl req " + ec + " -keyout other.key -out other.csr -subj '/CN=127.0.0.1'");
    Run(folder,
        "openssl x509 -req -in other.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -out other.crt "
        "-days 2 -extfile server.ext");
    Run(folder, "printf 'subjectAltName=DNS:elsewhere.invalid\\n' > elsewhere.ext");
    Run(folder,
        "openssl req " + ec + " -keyout elsewhere.key -out elsewhere.csr -subj '/CN=elsewhere.invalid'");
    Run(folder,
        "openssl x509 -req -in elsewhere.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out elsewhere.crt "
        "-days 2 -extfile elsewhere.ext");
    Run(folder, "openssl req " + ec + " -keyout client.key -out client.csr -subj '/CN=ZyrUpdaterClient'");
    Run(folder,
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2");
    Run(folder,
        "openssl pkcs12 -export -inkey client.key -in client.crt -name ZyrUpdaterClient "
        "-out ZyrUpdaterClient.p12 -passout pass:" +
            std::string(kClientP12Password));
    // Written last: a folder with it is whole.
    Run(folder, "touch complete");
}

// A folder of this user's that nobody else may write into.
bool IsOursAlone(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of ours alone with a whole set.
bool IsWholeSetOfOurs(const std::string& folder) {
    return IsOursAlone(folder) && fs::exists(folder + "/complete");
}

// The certificates of the day, shared by the test processes of a build: making them costs a process more
// than most of its tests. They hold a CA's private key, so they are kept below the build folder that CTest
// names (CORVANE_TEST_CERTIFICATES), never in the shared temporary folder. They are valid for two days, so a
// set made today outlives today; the sets of days before yesterday go. Empty when no shared set can be had:
// outside CTest, or when the folder is not this user's alone.
std::string SharedCertificateFolder() {
    const char* given = std::getenv("CORVANE_TEST_CERTIFICATES");
    if (given == nullptr || given[0] != '/') return {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char day[16] = {};
    if (gmtime_r(&now, &utc) == nullptr || std::strftime(day, sizeof day, "%Y%m%d", &utc) == 0) return {};
    const fs::path parent = given;
    std::error_code unmade;
    fs::create_directories(parent, unmade);
    if (!IsOursAlone(parent.string())) return {};
    const std::string prefix = "corvane-test-certificates-" + std::to_string(::getuid()) + "-";
    const std::string folder = (parent / (prefix + day)).string();
    if (IsWholeSetOfOurs(folder)) return folder;

    std::string made = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(made.data()) == nullptr) return {};
    try {
        MakeCertificates(made);
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove_all(made, ignored);
        return {};
    }
    // Whoever renames first wins; the others take the winner's set.
    std::error_code ignored;
    if (::rename(made.c_str(), folder.c_str()) != 0) fs::remove_all(made, ignored);
    if (!IsWholeSetOfOurs(folder)) return {};

    std::tm yesterday{};
    const std::time_t dayBefore = now - 24 * 3600;
    char previous[16] = {};
    if (gmtime_r(&dayBefore, &yesterday) != nullptr)
        std::strftime(previous, sizeof previous, "%Y%m%d", &yesterday);
    for (const auto& entry : fs::directory_iterator(parent, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string stamp = name.substr(prefix.size());
        if (stamp.size() == 8 && stamp < previous && IsWholeSetOfOurs(entry.path().string()))
            fs::remove_all(entry.path(), ignored);
    }
    return folder;
}

}  // namespace

const TestCertificates& TestCertificates::Shared() {
    static const TestCertificates certificates = [] {
        TestCertificates c;
        c.folder = SharedCertificateFolder();
        if (c.folder.empty()) {
            // A set of this process's own, gone with it however it ends.
            static TemporaryFolder own;
            c.folder = own.Path();
            MakeCertificates(c.folder);
        }
        c.clientP12Password = kClientP12Password;
        c.caCertificate = c.folder + "/ca.crt";
        c.serverCertificate = c.folder + "/server.crt";
        c.serverKey = c.folder + "/server.key";
        c.otherCaCertificate = c.folder + "/other-ca.crt";
        c.otherServerCertificate = c.folder + "/other.crt";
        c.otherServerKey = c.folder + "/other.key";
        c.otherNameCertificate = c.folder + "/elsewhere.crt";
        c.otherNameKey = c.folder + "/elsewhere.key";
        c.clientP12 = c.folder + "/ZyrUpdaterClient.p12";
        c.clientCertificate = c.folder + "/client.crt";
        c.clientKey = c.folder + "/client.key";
        return c;
    }();
    return certificates;
}

struct HttpsFixtureServer::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable released;
    bool isReleased = false;
    std::uint64_t releases = 0;  // ReleaseHeld() calls
    std::size_t held = 0;
    // The connections open now, for Stop(); an entry goes when its SSL object is freed, which the
    // server does before it closes the socket.
    std::mutex connectionsMutex;
    std::set<SSL*> connections;
    std::atomic<long> resumed{0};

    // The server's TLS events: a connection begins its handshake, or finishes it.
    static void OnTls(const SSL* ssl, int where, int) {
        auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (self == nullptr) return;
        auto* connection = const_cast<SSL*>(ssl);
        if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_get_ex_data(ssl, ConnectionSlot()) == nullptr) {
            std::lock_guard guard(self->connectionsMutex);
            self->connections.insert(connection);
            SSL_set_ex_data(connection, ConnectionSlot(), self);
        }
        if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && SSL_session_reused(connection) == 1) ++self->resumed;
    }

    // Where a tracked connection keeps its server.
    static int ConnectionSlot() {
        static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &Impl::OnFree);
        return slot;
    }

    static void OnFree(void* parent, void* slot, CRYPTO_EX_DATA*, int, long, void*) {
        if (slot == nullptr) return;
        auto* self = static_cast<Impl*>(slot);
        std::lock_guard guard(self->connectionsMutex);
        self->connections.erase(static_cast<SSL*>(parent));
    }

    // Ends the connections kept open: each reads the end of its client and closes.
    void CloseConnections() {
        std::lock_guard guard(connectionsMutex);
        for (SSL* connection : connections)
            ::shutdown(SSL_get_fd(connection), SHUT_RDWR);
    }

    std::map<std::string, FixtureResponse> routes;
    std::vector<Request> requests;
    FixtureServerOptions options;

    std::optional<FixtureResponse> Find(const std::string& path) const {
        std::lock_guard guard(mutex);
        std::optional<FixtureResponse> best;
        std::size_t bestLength = 0;
        for (const auto& [prefix, response] : routes) {
            if (path.rfind(prefix, 0) != 0 || (best && prefix.size() <= bestLength)) continue;
            best = response;
            bestLength = prefix.size();
        }
        return best;
    }

    void Handle(const httplib::Request& request, httplib::Response& response) {
        // The path as the client sent it, percent-encoding included.
        const std::string path = request.target.empty() ? request.path : request.target;
        {
            std::lock_guard guard(mutex);
            requests.push_back({request.method, path, request.body, request.remote_port});
        }
        auto answer = Find(path);
        if (!answer) {
            response.status = 404;
            response.set_content("<html><body>not found</body></html>", "text/html");
            return;
        }
        if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
        if (answer->hold) {
            std::unique_lock lock(mutex);
            const std::uint64_t arrived = releases;
            if (!isReleased) ++held;
            // A release takes its requests off the count at once, before they wake.
            if (!released.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return isReleased || releases != arrived; }))
                --held;
        }
        if (answer->drop) {
            // Shut both ways before anything is written: the client reads the end of the connection
            // where its answer should begin.
            if (request.ssl != nullptr) ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
            return;
        }
        response.status = answer->status;
        if (!answer->location.empty()) response.set_header("Location", answer->location);
        if (answer->cutAfter) {
            const std::string body = answer->body;
            const std::size_t sent = std::min(*answer->cutAfter, body.size());
            // The provider fails after the first bytes, which makes the server close the connection.
            response.set_content_provider(body.size(), answer->contentType,
                                          [body, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              sink.write(body.data(), sent);
                                              return false;
                                          });
            return;
        }
        response.set_content(answer->body, answer->contentType.c_str());
    }
};

HttpsFixtureServer::HttpsFixtureServer(FixtureServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    Start();
}

HttpsFixtureServer::HttpsFixtureServer(bool requireClientCertificate, bool useOtherCertificate)
    : HttpsFixtureServer(FixtureServerOptions{requireClientCertificate, useOtherCertificate
                                                                            ? ServerCertificate::OtherCa
                                                                            : ServerCertificate::Own}) {}

HttpsFixtureServer::~HttpsFixtureServer() {
    Release();
    Stop();
}

void HttpsFixtureServer::Start() {
    if (impl_->server) return;
    const auto& certs = TestCertificates::Shared();
    const auto& options = impl_->options;
    const std::string* cert = &certs.serverCertificate;
    const std::string* key = &certs.serverKey;
    if (options.certificate == ServerCertificate::OtherCa) {
        cert = &certs.otherServerCertificate;
        key = &certs.otherServerKey;
    } else if (options.certificate == ServerCertificate::OtherName) {
        cert = &certs.otherNameCertificate;
        key = &certs.otherNameKey;
    }
    impl_->server = std::make_unique<httplib::SSLServer>(
        cert->c_str(), key->c_str(),
        options.requireClientCertificate ? certs.caCertificate.c_str() : nullptr);
    if (!impl_->server->is_valid()) throw std::runtime_error("fixture server: bad certificates");
    SSL_CTX* context = impl_->server->ssl_context();
    // A server that asks for client certificates resumes sessions only within a context of its own.
    static const unsigned char kSessionContext[] = "corvane-fixture";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_app_data(context, impl_.get());
    SSL_CTX_set_info_callback(context, &Impl::OnTls);
    impl_->resumed = 0;
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        impl_->Handle(request, response);
    };
    if (options.keepAlive) {
        // Long enough that no connection closes for idleness under a test's request, and as many
        // requests on one connection as a test sends.
        impl_->server->set_keep_alive_timeout(10);
        impl_->server->set_keep_alive_max_count(10000);
    } else {
        // One request per connection.
        impl_->server->set_keep_alive_max_count(1);
    }
    // A handshake or a request that a loaded machine gets to late is still served: the library's own
    // 5 s would fail a request the test never asked to fail.
    impl_->server->set_read_timeout(kPatience);
    impl_->server->set_write_timeout(kPatience);
    // Answers go out at once: Nagle and delayed acknowledgements would add 40 ms to each.
    impl_->server->set_tcp_nodelay(true);
    impl_->server->Get(".*", handler);
    impl_->server->Put(".*", handler);
    impl_->server->Post(".*", handler);
    if (port_ == 0) {
        port_ = impl_->server->bind_to_any_port("127.0.0.1");
    } else if (!impl_->server->bind_to_port("127.0.0.1", port_)) {
        throw std::runtime_error("fixture server: port taken again");
    }
    if (port_ <= 0) throw std::runtime_error("fixture server: cannot bind");
    impl_->thread = std::thread([server = impl_->server.get()] {
        // A write to a connection that a route dropped fails rather than ending the test program; the
        // server's worker threads inherit this.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server->listen_after_bind();
    });
    Eventually([&] { return impl_->server->is_running(); });
}

void HttpsFixtureServer::Stop() {
    if (!impl_->server) return;
    Release();
    impl_->server->stop();
    impl_->CloseConnections();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
    std::lock_guard guard(impl_->mutex);
    impl_->isReleased = false;
}

std::string HttpsFixtureServer::BaseAddress() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsFixtureServer::Route(const std::string& pathPrefix, FixtureResponse response) {
    std::lock_guard guard(impl_->mutex);
    impl_->routes[pathPrefix] = std::move(response);
}

void HttpsFixtureServer::RemoveRoute(const std::string& pathPrefix) {
    std::lock_guard guard(impl_->mutex);
    impl_->routes.erase(pathPrefix);
}

void HttpsFixtureServer::ServeFolder(const std::string& pathPrefix, const std::string& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        fs::path relative = fs::relative(entry.path(), folder);
        std::string route = pathPrefix + relative.generic_string();
        FixtureResponse response;
        response.body = ReadAll(entry.path().string());
        if (entry.path().extension() == ".json") {
            route = route.substr(0, route.size() - 5);
        } else {
            response.contentType = "application/octet-stream";
        }
        Route(route, std::move(response));
    }
}

void HttpsFixtureServer::Release() {
    std::lock_guard guard(impl_->mutex);
    impl_->isReleased = true;
    impl_->held = 0;
    impl_->released.notify_all();
}

void HttpsFixtureServer::ReleaseHeld() {
    std::lock_guard guard(impl_->mutex);
    ++impl_->releases;
    impl_->held = 0;
    impl_->released.notify_all();
}

std::size_t HttpsFixtureServer::Held() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->held;
}

long HttpsFixtureServer::ResumedHandshakes() const { return impl_->resumed; }

long HttpsFixtureServer::Handshakes() const {
    if (!impl_->server) return 0;
    return SSL_CTX_sess_accept(impl_->server->ssl_context());
}

std::vector<HttpsFixtureServer::Request> HttpsFixtureServer::Requests() const {
    std::lock_guard guard(impl_->mutex);
    return impl_->requests;
}

std::vector<std::string> HttpsFixtureServer::Paths() const {
    std::vector<std::string> paths;
    for (const auto& request : Requests())
        paths.push_back(request.path);
    return paths;
}

std::vector<std::string> HttpsFixtureServer::PathsStartingWith(const std::string& prefix) const {
    std::vector<std::string> paths;
    for (const auto& request : Requests()) {
        if (request.path.rfind(prefix, 0) == 0) paths.push_back(request.path);
    }
    return paths;
}

void HttpsFixtureServer::ClearRequests() {
    std::lock_guard guard(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace testsupport
