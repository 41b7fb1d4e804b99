#include "service/ServiceTls.h"

#include <mutex>

#include "foundation/Logger.h"
#include "platform/store/Places.h"
#include "service/ServiceSettings.h"

namespace ServiceTls {

namespace {

// A client identity is a few kilobytes; a file far larger is none.
constexpr std::size_t kLargestIdentityFile = 1024 * 1024;

}  // namespace

std::shared_ptr<platform::http::ClientIdentity> ImportClientIdentity(const std::vector<std::uint8_t>& bytes) {
    return platform::http::ClientIdentity::ImportPkcs12(bytes, ServiceSettings::ClientIdentityPassPhrase());
}

std::shared_ptr<platform::http::ClientIdentity> ReadClientIdentity() {
    const std::string path = ServiceSettings::ClientIdentityFile();
    // Asked for on the HTTP client's worker before each connection: a pipe in the file's place must not
    // hold every request.
    const auto file = platform::store::ReadRegularFile(path, kLargestIdentityFile);
    std::vector<std::uint8_t> bytes;
    if (file.outcome == platform::store::FileRead::Outcome::Read)
        bytes.assign(file.content.begin(), file.content.end());
    std::shared_ptr<platform::http::ClientIdentity> identity;
    if (!bytes.empty()) {
        // Opening the file runs its key derivation, thousands of rounds: the identity is opened again
        // only when the file's bytes or the pass phrase changed since the last connection.
        struct Opened {
            std::vector<std::uint8_t> bytes;
            std::string passPhrase;
            std::shared_ptr<platform::http::ClientIdentity> identity;
        };
        // Never destroyed: the HTTP client's worker asks for the identity from its own thread.
        static auto* mutex = new std::mutex();
        static auto* last = new Opened();
        const std::string passPhrase = ServiceSettings::ClientIdentityPassPhrase();
        std::lock_guard guard(*mutex);
        if (last->identity && last->bytes == bytes && last->passPhrase == passPhrase) {
            identity = last->identity;
        } else {
            identity = platform::http::ClientIdentity::ImportPkcs12(bytes, passPhrase);
            *last = identity ? Opened{std::move(bytes), passPhrase, identity} : Opened{};
        }
    }
    if (!identity) Logger::Error("FWServerData ClientIdentity(): no client identity in " + path);
    return identity;
}

void Install(platform::http::HttpClient& client) {
    platform::http::TlsSettings tls;
    tls.extraCaFile = ServiceSettings::ServerCAFile();
    // The function itself, not a wrapper: the client then knows these settings when they come again
    // and keeps its connections.
    tls.clientIdentity = &ReadClientIdentity;
    client.SetTls(std::move(tls));
}

Refusal RefusalOf(const platform::http::Response& response) {
    if (response.redirectRefused) return Refusal::Redirect;
    if (!response.certificateRefused) return Refusal::None;
    // A server it was sent on to: the service's own was trusted, and sent the request elsewhere.
    return response.redirects > 0 ? Refusal::Redirect : Refusal::Certificate;
}

bool LogRefusal(const platform::http::Response& response, const std::string& url) {
    const Refusal refusal = RefusalOf(response);
    if (refusal == Refusal::None) return false;
    // The server's address without the path: which server it was is what a reader needs.
    const std::size_t scheme = url.find("://");
    const std::string server = url.substr(0, url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
    if (response.certificateRefused && refusal == Refusal::Certificate) {
        Logger::Error("FWServerData: certificate of " + server + " refused: " + response.error);
    } else if (response.certificateRefused) {
        Logger::Error("FWServerData: " + server +
                      " sent the request on to a server whose certificate is refused: " + response.error);
    } else {
        Logger::Error("FWServerData: " + server +
                      " sent the request on to where it is not followed: " + response.error);
    }
    return true;
}

}  // namespace ServiceTls
