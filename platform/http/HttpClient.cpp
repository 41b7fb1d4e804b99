#include "platform/http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/dispatch/Clock.h"
#include "platform/store/Places.h"

namespace platform::http {

ClientIdentity::~ClientIdentity() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    X509_free(static_cast<X509*>(cert_));
}

std::shared_ptr<ClientIdentity> ClientIdentity::ImportPkcs12(const std::vector<std::uint8_t>& bytes,
                                                             const std::string& passPhrase) {
    if (bytes.empty()) return nullptr;
    const unsigned char* cursor = bytes.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
    if (p12 == nullptr) return nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const int parsed = PKCS12_parse(p12, passPhrase.c_str(), &key, &cert, &chain);
    PKCS12_free(p12);
    sk_X509_pop_free(chain, X509_free);
    if (parsed != 1 || key == nullptr || cert == nullptr || X509_check_private_key(cert, key) != 1) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return nullptr;
    }
    std::shared_ptr<ClientIdentity> identity(new ClientIdentity());
    identity->key_ = key;
    identity->cert_ = cert;
    return identity;
}

std::vector<std::uint8_t> ClientIdentity::CertificateDer() const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(static_cast<X509*>(cert_), &der);
    if (length <= 0) return {};
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

std::string ClientIdentity::SubjectCommonName() const {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(static_cast<X509*>(cert_)), NID_commonName, name,
                              sizeof name);
    return name;
}

namespace {

constexpr const char* kStopped = "the HTTP client has stopped: the program ends";
// The system's whole bundle is a few hundred kilobytes.
constexpr std::size_t kLargestCaFile = 16 * 1024 * 1024;

// The certificates and revocation lists of a PEM file, as X509_STORE_load_file takes them. The file is
// the user's choice and is read without waiting: a pipe named there must not hold every connection.
void LoadCaFile(X509_STORE* store, const std::string& path) {
    const auto file = store::ReadRegularFile(path, kLargestCaFile);
    if (file.outcome != store::FileRead::Outcome::Read || file.content.empty()) return;
    BIO* bio = BIO_new_mem_buf(file.content.data(), static_cast<int>(file.content.size()));
    if (bio == nullptr) return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
        if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

bool IsUtf8(const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool IsHttps(const std::string& url) {
    constexpr std::string_view kScheme = "https:";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> Response::Text() const {
    if (!body || !IsUtf8(*body)) return std::nullopt;
    return std::string(body->begin(), body->end());
}

struct HttpClient::Impl {
    // The connections made under one set of TLS settings and one client identity, and those. A pool
    // that has been replaced takes no new request; its connections close with it, once its last
    // request is done.
    struct Pool {
        Impl* client = nullptr;
        CURLSH* share = nullptr;
        TlsSettings tls;
        std::shared_ptr<ClientIdentity> identity;
        X509_STORE* trust = nullptr;
        std::uint64_t generation = 0;
        int transfers = 0;
        TimePoint idleSince;  // on the program's clock, as the idle lifetime is counted

        ~Pool() {
            if (share != nullptr) curl_share_cleanup(share);
            X509_STORE_free(trust);
        }
    };

    struct Transfer {
        Completion completion;
        Response response;
        std::size_t limit = 0;
        bool tooLarge = false;
        std::string url;
        std::string method;
        std::shared_ptr<Pool> pool;
        curl_slist* noHeaders = nullptr;
        CURL* easy = nullptr;
        char errorText[CURL_ERROR_SIZE] = {};
        std::chrono::steady_clock::time_point deadline;
        // curl sends a request again by itself when the reused connection it went out on turns out
        // closed; the redirect hop of the last send tells such a second send from a redirect.
        long sentAtHop = -1;
        bool resendStopped = false;
        bool retried = false;  // our own one retry of a GET, on a new connection
    };

    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    TlsSettings tls;
    std::uint64_t tlsGeneration = 0;
    // The trust store, built once per CA setting: parsing the system's bundle for every connection
    // costs tens of milliseconds. The worker's own, built outside `mutex`: a loaded machine takes
    // seconds for it, and the program's end must not wait for the lock meanwhile.
    X509_STORE* trustStore = nullptr;
    std::optional<std::string> trustStoreCaFile;
    std::string systemCaFile;
    std::string systemCaPath;
    std::chrono::milliseconds timeout{120000};
    // A connection idle this long is closed rather than used again: servers drop idle connections
    // after a while of their own, and a request sent into one as it closes is lost.
    std::chrono::milliseconds idleLifetime{30000};
    std::size_t maximumBody = 256u * 1024u * 1024u;
    std::atomic<bool> stopping{false};
    // Under `mutex`: no request is taken any more; the worker has left its loop; what it used is gone.
    bool closed = false;
    bool workerEnded = false;
    bool cleanedUp = false;
    std::condition_variable ended;
    std::mutex stopMutex;  // one Stop at a time joins the worker and cleans up
    CURLM* multi = nullptr;
    std::thread worker;
    SerialQueue delegateQueue{"http.delegate", QoS::Utility};
    // The worker's own: the requests under way, the pool new requests go to.
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
    std::shared_ptr<Pool> pool;
    std::chrono::milliseconds poolIdleLifetime{30000};  // the worker's copy of idleLifetime
    // The TLS session to resume with each server ("host:port"), of the settings and the identity
    // below. They outlive the pools of those, whose idle connections close.
    std::map<std::string, SSL_SESSION*> sessions;
    std::uint64_t sessionsGeneration = 0;
    std::shared_ptr<ClientIdentity> sessionsIdentity;

    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        auto& body = transfer->response.body;
        if (!body) body.emplace();
        if (body->size() + bytes > transfer->limit) {
            transfer->tooLarge = true;
            return 0;  // aborts the transfer
        }
        body->insert(body->end(), data, data + bytes);
        return bytes;
    }

    static std::size_t ReadNothing(char*, std::size_t, std::size_t, void*) { return 0; }

    // Called before every send of a request, redirects included.
    static int BeforeSend(void* user, char*, char*, int, int) {
        auto* transfer = static_cast<Transfer*>(user);
        long hop = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_COUNT, &hop);
        if (hop == transfer->sentAtHop) {
            transfer->resendStopped = true;
            return CURL_PREREQFUNC_ABORT;
        }
        transfer->sentAtHop = hop;
        return CURL_PREREQFUNC_OK;
    }

    // The system's trust (curl's own CA bundle and folder) plus the extra CA file.
    X509_STORE* TrustStore(const std::optional<std::string>& extraCaFile) {
        if (trustStore != nullptr && trustStoreCaFile == extraCaFile) return trustStore;
        X509_STORE_free(trustStore);
        trustStore = X509_STORE_new();
        if (!systemCaFile.empty()) X509_STORE_load_file(trustStore, systemCaFile.c_str());
        if (!systemCaPath.empty()) X509_STORE_load_path(trustStore, systemCaPath.c_str());
        if (extraCaFile && !extraCaFile->empty()) LoadCaFile(trustStore, *extraCaFile);
        trustStoreCaFile = extraCaFile;
        return trustStore;
    }

    // What a connection's TLS context knows of its connection: the client, the settings and the
    // identity it is made under, and its server.
    struct Connection {
        Impl* client = nullptr;
        std::uint64_t generation = 0;
        std::shared_ptr<ClientIdentity> identity;
        std::string server;
    };

    static void ForgetConnection(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<Connection*>(data);
    }

    static int ConnectionSlot() {
        static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &ForgetConnection);
        return slot;
    }

    static const Connection* ConnectionOf(const SSL* ssl) {
        return static_cast<const Connection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ConnectionSlot()));
    }

    bool OwnsSessions(const Connection& connection) const {
        return connection.generation == sessionsGeneration && connection.identity == sessionsIdentity;
    }

    void ForgetSessions(std::uint64_t generation, const std::shared_ptr<ClientIdentity>& identity) {
        for (auto& [server, session] : sessions)
            SSL_SESSION_free(session);
        sessions.clear();
        sessionsGeneration = generation;
        sessionsIdentity = identity;
    }

    // A session the server offers to resume later. Kept as a copy: a connection that ends without a
    // TLS close (curl closes idle ones so) makes OpenSSL mark its own session as not to be resumed.
    static int KeepSession(SSL* ssl, SSL_SESSION* session) {
        const Connection* connection = ConnectionOf(ssl);
        if (connection == nullptr || !connection->client->OwnsSessions(*connection)) return 0;
        SSL_SESSION* copy = SSL_SESSION_dup(session);
        if (copy == nullptr) return 0;
        auto& kept = connection->client->sessions[connection->server];
        SSL_SESSION_free(kept);
        kept = copy;
        return 0;  // the connection's own session stays with the connection
    }

    // A new connection's handshake begins: it resumes the session kept for its server, when there is
    // one of the same settings and identity.
    static void OnTlsEvent(const SSL* ssl, int where, int) {
        if ((where & SSL_CB_HANDSHAKE_START) == 0 || SSL_in_before(ssl) == 0) return;
        const Connection* connection = ConnectionOf(ssl);
        if (connection == nullptr || !connection->client->OwnsSessions(*connection)) return;
        const auto kept = connection->client->sessions.find(connection->server);
        if (kept == connection->client->sessions.end() || SSL_SESSION_is_resumable(kept->second) != 1) return;
        if (SSL_SESSION* copy = SSL_SESSION_dup(kept->second)) {
            SSL_set_session(const_cast<SSL*>(ssl), copy);
            SSL_SESSION_free(copy);
        }
    }

    // The server a connection is made to: host and port of the address being fetched.
    static std::string ServerOf(CURL* easy) {
        char* address = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &address);
        std::string server;
        CURLU* url = curl_url();
        if (address != nullptr && curl_url_set(url, CURLUPART_URL, address, 0) == CURLUE_OK) {
            char* host = nullptr;
            char* port = nullptr;
            if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                server = std::string(host) + ":" + port;
            }
            curl_free(host);
            curl_free(port);
        }
        curl_url_cleanup(url);
        return server;
    }

    // Called for every new connection, with a TLS context of its own.
    static CURLcode SetUpTls(CURL* easy, void* sslContext, void* user) {
        const auto* pool = static_cast<const Pool*>(user);
        auto* context = static_cast<SSL_CTX*>(sslContext);
        SSL_CTX_set1_cert_store(context, pool->trust);
        const std::string server = ServerOf(easy);
        if (!server.empty()) {
            auto* connection = new Connection{pool->client, pool->generation, pool->identity, server};
            if (SSL_CTX_set_ex_data(context, ConnectionSlot(), connection) != 1) {
                delete connection;
            } else {
                SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
                SSL_CTX_sess_set_new_cb(context, &Impl::KeepSession);
                SSL_CTX_set_info_callback(context, &Impl::OnTlsEvent);
            }
        }
        if (const auto& identity = pool->identity) {
            if (SSL_CTX_use_certificate(context, static_cast<X509*>(identity->Certificate())) != 1 ||
                SSL_CTX_use_PrivateKey(context, static_cast<EVP_PKEY*>(identity->Key())) != 1) {
                return CURLE_SSL_CERTPROBLEM;
            }
        }
        return CURLE_OK;
    }

    // The pool of the current settings and identity. The identity is read afresh for every request,
    // so that a replaced identity file takes effect at once: a resumed session or an open connection
    // would otherwise go on in the name of the old one.
    std::shared_ptr<Pool> PoolForRequest() {
        TlsSettings settings;
        std::uint64_t generation = 0;
        {
            std::lock_guard guard(mutex);
            settings = tls;
            generation = tlsGeneration;
        }
        X509_STORE* trust = nullptr;
        if (!pool || pool->generation != generation) {
            trust = TrustStore(settings.extraCaFile);
            X509_STORE_up_ref(trust);
        }
        auto identity = settings.clientIdentity ? settings.clientIdentity() : nullptr;
        if (trust == nullptr) {
            if (pool->identity == identity) return pool;
            trust = pool->trust;  // the same settings: the same trust
            X509_STORE_up_ref(trust);
        }
        auto made = std::make_shared<Pool>();
        made->client = this;
        made->trust = trust;
        made->share = curl_share_init();
        if (made->share == nullptr) return nullptr;
        curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        if (generation != sessionsGeneration || identity != sessionsIdentity)
            ForgetSessions(generation, identity);
        made->tls = std::move(settings);
        made->identity = std::move(identity);
        made->generation = generation;
        pool = made;
        return pool;
    }

    CURL* MakeHandle(Transfer& transfer, std::chrono::milliseconds timeout) {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return nullptr;
        transfer.easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // What was asked for over TLS is never answered over plain text.
        const bool secure = IsHttps(transfer.url);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 8L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A name look-up that hangs is left to finish on its own thread: letting go of the request (its
        // time-out, the program's end) never waits for it.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // No CA loaded or cached by curl itself (its cache would outlive a change of the CA
        // setting): SetUpTls installs the pool's trust store.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::SetUpTls);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, transfer.pool.get());
        // curl's own TLS sessions would outlive neither the pool nor its connections: SetUpTls
        // resumes sessions kept for the pool's settings and identity. Open connections are reused
        // only inside their pool, which holds the trust and the identity they were made with.
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_SHARE, transfer.pool->share);
        const auto idleSeconds = std::chrono::ceil<std::chrono::seconds>(poolIdleLifetime).count();
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idleSeconds, 1)));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min<long long>(timeout.count(), 30000)));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::Write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::BeforeSend);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
        if (transfer.retried) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        if (transfer.method == "PUT") {
            // A PUT without a body: every value travels in the path.
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::ReadNothing);
            transfer.noHeaders = curl_slist_append(nullptr, "Expect:");
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.noHeaders);
        }
        return easy;
    }

    // Lets go of the transfer's handle and its hold on its pool.
    void Detach(Transfer& transfer) {
        if (transfer.easy != nullptr) {
            curl_multi_remove_handle(multi, transfer.easy);
            curl_easy_cleanup(transfer.easy);
            transfer.easy = nullptr;
        }
        curl_slist_free_all(transfer.noHeaders);
        transfer.noHeaders = nullptr;
        if (transfer.pool && --transfer.pool->transfers == 0) transfer.pool->idleSince = platform::Now();
        transfer.pool.reset();
    }

    void Deliver(std::unique_ptr<Transfer> transfer) {
        // Held by the task: a task dropped unrun at the program's end takes the transfer with it.
        delegateQueue.Async([done = std::shared_ptr<Transfer>(std::move(transfer))] {
            if (done->completion) done->completion(done->response);
        });
    }

    // Hands a transfer to curl, or answers it with a failure.
    void Launch(std::unique_ptr<Transfer> transfer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            transfer->deadline - std::chrono::steady_clock::now());
        CURL* easy = nullptr;
        if (left.count() > 0) {
            transfer->pool = PoolForRequest();
            if (transfer->pool) {
                ++transfer->pool->transfers;
                easy = MakeHandle(*transfer, left);
            }
        }
        if (easy == nullptr) {
            Detach(*transfer);
            transfer->response.error = left.count() > 0 ? "cannot create a request" : "timed out";
            Deliver(std::move(transfer));
            return;
        }
        curl_multi_add_handle(multi, easy);
        running.emplace(easy, std::move(transfer));
    }

    void Finish(CURL* easy, CURLcode code) {
        auto node = running.find(easy);
        if (node == running.end()) return;
        std::unique_ptr<Transfer> transfer = std::move(node->second);
        running.erase(node);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        long headerBytes = 0;
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        char* type = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) transfer->response.contentType = type;  // owned by the handle
        Detach(*transfer);
        transfer->response.status = status;

        // The connection closed before a byte of the answer: the server may or may not have acted on
        // the request. Only a GET is safe to ask again, once, on a new connection.
        const bool closedUnanswered = headerBytes == 0 && !transfer->response.body &&
                                      (transfer->resendStopped || code == CURLE_GOT_NOTHING ||
                                       code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR);
        if (closedUnanswered && transfer->method == "GET" && !transfer->retried && !stopping) {
            transfer->retried = true;
            transfer->sentAtHop = -1;
            transfer->resendStopped = false;
            transfer->errorText[0] = '\0';
            transfer->response = Response();
            Launch(std::move(transfer));
            return;
        }

        if (transfer->tooLarge) {
            transfer->response.error = "answer larger than allowed";
            transfer->response.body.reset();
        } else if (transfer->resendStopped) {
            transfer->response.error = "the connection closed before the answer; not sent again";
        } else if (code != CURLE_OK) {
            transfer->response.error =
                transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(code);
            transfer->response.certificateRefused = code == CURLE_PEER_FAILED_VERIFICATION;
            // The answer was a redirect that was not followed (what the original request names is
            // refused before any answer).
            transfer->response.redirectRefused =
                (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) && status >= 300 &&
                status < 400;
        }
        transfer->response.redirects = redirects;
        Deliver(std::move(transfer));
    }

    // How long the worker may sleep: until the pool's idle connections are due to close, or for as
    // long as nothing happens (a new request wakes it; curl shortens the wait for its own timers).
    int IdleWaitMilliseconds() const {
        constexpr int kNothingToDo = 3600 * 1000;
        if (!pool || pool->transfers > 0) return kNothingToDo;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pool->idleSince + poolIdleLifetime - platform::Now());
        return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kNothingToDo));
    }

    void Loop() {
        while (!stopping) {
            std::deque<std::unique_ptr<Transfer>> batch;
            std::chrono::milliseconds requestTimeout;
            std::uint64_t generation;
            {
                std::lock_guard guard(mutex);
                batch.swap(incoming);
                requestTimeout = timeout;
                generation = tlsGeneration;
                poolIdleLifetime = idleLifetime;
            }
            // Settings set again, or the connections idle for long: the pool takes no new request.
            if (pool && (pool->generation != generation ||
                         (pool->transfers == 0 && platform::Now() - pool->idleSince >= poolIdleLifetime))) {
                pool.reset();
            }
            for (auto& transfer : batch) {
                // Asked to stop: what has not gone out yet is answered as the client stops.
                if (stopping) {
                    std::lock_guard guard(mutex);
                    incoming.push_back(std::move(transfer));
                    continue;
                }
                transfer->deadline = std::chrono::steady_clock::now() + requestTimeout;
                Launch(std::move(transfer));
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
            }
            curl_multi_poll(multi, nullptr, 0, IdleWaitMilliseconds(), nullptr);
        }
        std::lock_guard guard(mutex);
        workerEnded = true;
        ended.notify_all();
    }

    // Wakes the worker; under `mutex`, so that the multi handle is not cleaned up meanwhile.
    void WakeLocked() {
        if (!closed) curl_multi_wakeup(multi);
    }

    // Answers a request that will not go out (any more): a caller may be waiting for its answer.
    void Refuse(std::unique_ptr<Transfer> transfer) {
        transfer->response = Response();
        transfer->response.error = kStopped;
        Deliver(std::move(transfer));
    }

    // After the worker has ended: the requests under way and waiting are answered with a failure.
    void CleanUp() {
        for (auto& [easy, transfer] : running)
            Detach(*transfer);
        std::unordered_map<CURL*, std::unique_ptr<Transfer>> cut;
        cut.swap(running);
        pool.reset();
        curl_multi_cleanup(multi);
        multi = nullptr;
        ForgetSessions(0, nullptr);
        X509_STORE_free(trustStore);
        trustStore = nullptr;
        std::deque<std::unique_ptr<Transfer>> waiting;
        {
            std::lock_guard guard(mutex);
            waiting.swap(incoming);
            cleanedUp = true;
        }
        for (auto& [easy, transfer] : cut)
            Refuse(std::move(transfer));
        for (auto& transfer : waiting)
            Refuse(std::move(transfer));
    }
};

namespace {

std::mutex& SharedMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
HttpClient* sharedClient = nullptr;
bool sharedEnded = false;

}  // namespace

HttpClient& HttpClient::Shared() {
    std::lock_guard guard(SharedMutex());
    // Never destroyed: a thread may still ask for it at exit, and then finds it stopped.
    if (sharedClient == nullptr) sharedClient = sharedEnded ? new HttpClient(Stopped{}) : new HttpClient();
    return *sharedClient;
}

bool HttpClient::StopShared(std::chrono::milliseconds timeout) {
    HttpClient* client = nullptr;
    {
        std::lock_guard guard(SharedMutex());
        sharedEnded = true;
        client = sharedClient;
    }
    return client == nullptr || client->Stop(timeout);
}

HttpClient::HttpClient(Stopped) : impl_(std::make_unique<Impl>()) {
    impl_->closed = impl_->workerEnded = impl_->cleanedUp = true;
}

void HttpClient::StartLibraries() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    StartLibraries();
    impl_->multi = curl_multi_init();
    // Where curl would look for the system's CA certificates.
    if (CURL* probe = curl_easy_init()) {
        char* file = nullptr;
        char* path = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &path);
        if (file != nullptr) impl_->systemCaFile = file;
        if (path != nullptr) impl_->systemCaPath = path;
        curl_easy_cleanup(probe);
    }
    impl_->worker = std::thread([impl = impl_.get()] { impl->Loop(); });
}

HttpClient::~HttpClient() {
    Stop(std::chrono::milliseconds::max());
    impl_->delegateQueue.Sync([] {});
}

bool HttpClient::Stop(std::chrono::milliseconds timeout) {
    std::lock_guard stopping(impl_->stopMutex);
    std::unique_lock lock(impl_->mutex);
    if (impl_->cleanedUp) return true;
    if (!impl_->closed) {
        impl_->stopping = true;
        curl_multi_wakeup(impl_->multi);
        impl_->closed = true;
    }
    const auto done = [this] { return impl_->workerEnded; };
    if (timeout == std::chrono::milliseconds::max()) {
        impl_->ended.wait(lock, done);
    } else if (!impl_->ended.wait_for(lock, timeout, done)) {
        return false;
    }
    lock.unlock();
    if (impl_->worker.joinable()) impl_->worker.join();
    // The handles first: a pool's connections close once nothing uses them.
    impl_->CleanUp();
    return true;
}

void HttpClient::Start(const std::string& method, const std::string& url, Completion completion) {
    auto transfer = std::make_unique<Impl::Transfer>();
    transfer->method = method;
    transfer->url = url;
    transfer->completion = std::move(completion);
    {
        std::lock_guard guard(impl_->mutex);
        if (!impl_->closed) {
            transfer->limit = impl_->maximumBody;
            impl_->incoming.push_back(std::move(transfer));
            impl_->WakeLocked();
            return;
        }
    }
    impl_->Refuse(std::move(transfer));
}

void HttpClient::Get(const std::string& url, Completion completion) {
    Start("GET", url, std::move(completion));
}

void HttpClient::Put(const std::string& url, Completion completion) {
    Start("PUT", url, std::move(completion));
}

namespace {

// Settings that make the same connections: the same CA file and the same plain function for the
// identity (a function object cannot be compared, so it never counts as the same).
bool SameTls(const TlsSettings& a, const TlsSettings& b) {
    using Source = std::shared_ptr<ClientIdentity> (*)();
    if (a.extraCaFile != b.extraCaFile) return false;
    if (!a.clientIdentity || !b.clientIdentity) return !a.clientIdentity && !b.clientIdentity;
    const auto* first = a.clientIdentity.target<Source>();
    const auto* second = b.clientIdentity.target<Source>();
    return first != nullptr && second != nullptr && *first == *second;
}

}  // namespace

void HttpClient::SetTls(TlsSettings settings) {
    std::lock_guard guard(impl_->mutex);
    if (impl_->tlsGeneration != 0 && SameTls(impl_->tls, settings)) return;
    impl_->tls = std::move(settings);
    ++impl_->tlsGeneration;
    // The old settings' idle connections close now, not at the next request.
    impl_->WakeLocked();
}

void HttpClient::SetRequestTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard guard(impl_->mutex);
    impl_->timeout = timeout;
}

void HttpClient::SetIdleConnectionLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard guard(impl_->mutex);
    impl_->idleLifetime = lifetime;
    impl_->WakeLocked();
}

void HttpClient::SetMaximumBodySize(std::size_t bytes) {
    std::lock_guard guard(impl_->mutex);
    impl_->maximumBody = bytes;
}

Queue& HttpClient::DelegateQueue() { return impl_->delegateQueue; }

std::string EncodeBlanks(const std::string& address) {
    std::string out;
    out.reserve(address.size());
    for (char c : address) {
        if (c == ' ') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

std::string EncodePathSegment(const std::string& segment) {
    // "." and ".." would be taken as steps in the path: their dots are encoded as well.
    if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size() * 3);
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace platform::http
