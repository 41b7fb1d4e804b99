#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace platform::http {

// A client identity for TLS client authentication: a private key and its certificate.
class ClientIdentity {
  public:
    ~ClientIdentity();
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    // Reads a PKCS#12 file's bytes under its pass phrase; nothing when it holds no key and certificate.
    static std::shared_ptr<ClientIdentity> ImportPkcs12(const std::vector<std::uint8_t>& bytes,
                                                        const std::string& passPhrase);
    // The identity's own certificate (DER), the one certificate presented with it.
    std::vector<std::uint8_t> CertificateDer() const;
    std::string SubjectCommonName() const;

    void* Key() const { return key_; }           // EVP_PKEY*
    void* Certificate() const { return cert_; }  // X509*

  private:
    ClientIdentity() = default;
    void* key_ = nullptr;
    void* cert_ = nullptr;
};

struct TlsSettings {
    // Server certificates are checked against the system's trust store and, when set, this CA file too.
    std::optional<std::string> extraCaFile;
    // Asked for before every request; nothing sends no client certificate. It gives the same object
    // while the identity is unchanged: another one means new connections and TLS sessions.
    std::function<std::shared_ptr<ClientIdentity>()> clientIdentity;
};

struct Response {
    std::optional<std::vector<std::uint8_t>> body;  // absent when nothing arrived
    long status = 0;                                // 0 when no HTTP answer came
    std::string error;                              // transport error, empty on success
    std::string contentType;
    // The server's certificate or host name did not pass verification; `error` says why.
    bool certificateRefused = false;
    // The server sent the request on (a redirect) to where it is not followed: from https to plain http,
    // or on and on; `error` says why.
    bool redirectRefused = false;
    // The redirects followed on the way to this answer or failure.
    long redirects = 0;

    bool Succeeded() const { return error.empty() && status >= 200 && status < 300; }
    std::optional<std::string> Text() const;  // the body as UTF-8 text, when it is valid UTF-8
};

// One shared client: GET and PUT of whole URLs (no body), answered on its own serial queue.
// Requests go out at once, each on a connection of its own while others are under way (HTTP/1.1).
// Redirects are followed (http and https only, and from https to https only); every request has a
// time-out. A request is never sent twice on its own, with one exception: a GET whose connection
// closed before any byte of its answer arrived goes out once more on a new connection.
//
// Connections stay open for the requests that follow until they have been idle for a while (30 s
// unless set), and a new connection resumes the TLS session of an earlier one to the same server.
// Both only ever under the TLS settings and the client identity they were made with: a change of
// either starts afresh, with full handshakes.
class HttpClient {
  public:
    using Completion = std::function<void(const Response&)>;

    // The program's one client, made on first use and never destroyed.
    static HttpClient& Shared();
    // Starts the libraries below every client (curl, OpenSSL), which register exit handlers of their own;
    // the first client starts them otherwise. Starts no thread.
    static void StartLibraries();
    // The program's end: stops the shared client if it was made (see Stop); one asked for afterwards
    // is stopped from the start. False when its worker did not end within `timeout`.
    static bool StopShared(std::chrono::milliseconds timeout);
    HttpClient();
    // Stops the client, waiting as long as its worker takes.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void Get(const std::string& url, Completion completion);
    void Put(const std::string& url, Completion completion);

    // Takes effect for every request made after the call. Other settings than before (another CA
    // file, or an identity source that is not the same plain function) leave the connections and TLS
    // sessions made before unused; the same settings again keep them.
    void SetTls(TlsSettings settings);
    // Real-time limit of one request (transfers are real I/O); 120 s unless set.
    void SetRequestTimeout(std::chrono::milliseconds timeout);
    // How long an unused connection stays open; 30 s unless set.
    void SetIdleConnectionLifetime(std::chrono::milliseconds lifetime);
    // Answers larger than this are cut off and fail; 256 MiB unless set.
    void SetMaximumBodySize(std::size_t bytes);
    Queue& DelegateQueue();

    // Ends the worker and lets go of every connection (a name look-up under way is left to finish on its
    // own, unwaited): the requests under way, and those made afterwards, are answered with a failure (on the
    // delegate queue, while the program's queues still run). False, with the client stopping, when the worker
    // did not end within `timeout`; a later call waits again.
    bool Stop(std::chrono::milliseconds timeout);

  private:
    struct Stopped {};
    explicit HttpClient(Stopped);
    struct Impl;
    void Start(const std::string& method, const std::string& url, Completion completion);
    std::unique_ptr<Impl> impl_;
};

// Replaces every blank by "%20", the only change the service's addresses get.
std::string EncodeBlanks(const std::string& address);
// Percent-encodes one path segment: everything but unreserved characters (RFC 3986).
std::string EncodePathSegment(const std::string& segment);

}  // namespace platform::http
