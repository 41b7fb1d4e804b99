#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Certificates made for one test run with the openssl command: a CA that signs the server
// (127.0.0.1 / localhost) and the client identity, the client identity as PKCS#12, a second CA
// that trusts nothing of ours (for tests of a wrong server certificate), and a certificate of our CA
// for another host name only (for tests of the host-name check).
struct TestCertificates {
    std::string folder;
    std::string caCertificate;      // PEM, trusted by the client
    std::string serverCertificate;  // PEM, signed by the CA
    std::string serverKey;
    std::string otherCaCertificate;      // PEM, a CA that signed nothing the server presents
    std::string otherServerCertificate;  // signed by the other CA
    std::string otherServerKey;
    std::string otherNameCertificate;  // signed by the CA, for "elsewhere.invalid" only
    std::string otherNameKey;
    std::string clientP12;  // the client identity "ZyrUpdaterClient" (PKCS#12)
    std::string clientP12Password;
    std::string clientCertificate;  // PEM forms of the same identity
    std::string clientKey;

    // Read once per process: the set the test processes of the build share, below the folder CTest names
    // (CORVANE_TEST_CERTIFICATES); otherwise made in a temporary folder of the process's own, removed at
    // its end.
    static const TestCertificates& Shared();
};

// What a route answers.
struct FixtureResponse {
    int status = 200;
    std::string body = {};
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // real time, before answering
    bool hold = false;                   // answer only after Release() or ReleaseHeld()
    bool drop = false;                   // close the connection without a byte of answer
    std::optional<std::size_t> cutAfter =
        std::nullopt;           // send the headers and this many bytes of the body, then close
    std::string location = {};  // the Location header, when not empty
};

// The certificate the server presents.
enum class ServerCertificate {
    Own,        // of the test CA, for 127.0.0.1 and localhost
    OtherCa,    // of a CA nobody trusts, for 127.0.0.1 and localhost
    OtherName,  // of the test CA, for another host name
};

struct FixtureServerOptions {
    bool requireClientCertificate = true;
    ServerCertificate certificate = ServerCertificate::Own;
    // Connections stay open for further requests, as a real service's do (for 10 s of idleness; Stop()
    // closes them); otherwise each carries one request.
    bool keepAlive = false;
};

// A real HTTPS server on 127.0.0.1 that requires a client certificate signed by the test CA and
// answers from a table of routes (longest matching path prefix wins), recording every request.
class HttpsFixtureServer {
  public:
    struct Request {
        std::string method;
        std::string path;  // as sent, still percent-encoded
        std::string body;
        int remotePort = 0;  // tells the client's connections apart
    };

    explicit HttpsFixtureServer(FixtureServerOptions options);
    // `useOtherCertificate` makes the server present a certificate from the other CA.
    explicit HttpsFixtureServer(bool requireClientCertificate = true, bool useOtherCertificate = false);
    ~HttpsFixtureServer();
    HttpsFixtureServer(const HttpsFixtureServer&) = delete;
    HttpsFixtureServer& operator=(const HttpsFixtureServer&) = delete;

    int Port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string BaseAddress() const;

    void Route(const std::string& pathPrefix, FixtureResponse response);
    void RemoveRoute(const std::string& pathPrefix);
    // Serves every file below `folder` at `pathPrefix` + its relative path (without extension
    // ".json" when the file has it).
    void ServeFolder(const std::string& pathPrefix, const std::string& folder);
    // Answers every held request, now and later.
    void Release();
    // Answers the requests held now; later ones are held again.
    void ReleaseHeld();
    // The requests held now.
    std::size_t Held() const;
    void Stop();
    void Start();

    std::vector<Request> Requests() const;
    // TLS handshakes the server has begun since it started (one per connection).
    long Handshakes() const;
    // Of those, the finished ones that resumed an earlier session (no certificates exchanged).
    long ResumedHandshakes() const;
    std::vector<std::string> Paths() const;
    // The recorded paths that start with `prefix`.
    std::vector<std::string> PathsStartingWith(const std::string& prefix) const;
    void ClearRequests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace testsupport
