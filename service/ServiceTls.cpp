#include "service/ServiceTls.h"

#include <fstream>
#include <iterator>

#include "foundation/Logger.h"
#include "service/ServiceSettings.h"

namespace ServiceTls {

std::shared_ptr<platform::http::ClientIdentity> ImportClientIdentity(const std::vector<std::uint8_t>& bytes) {
    return platform::http::ClientIdentity::ImportPkcs12(bytes, ServiceSettings::ClientIdentityPassPhrase());
}

std::shared_ptr<platform::http::ClientIdentity> ReadClientIdentity() {
    const std::string path = ServiceSettings::ClientIdentityFile();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) bytes.clear();
    auto identity = bytes.empty() ? nullptr : ImportClientIdentity(bytes);
    if (!identity) Logger::Error("FWServerData ClientIdentity(): no client identity in " + path);
    return identity;
}

void Install(platform::http::HttpClient& client) {
    platform::http::TlsSettings tls;
    tls.extraCaFile = ServiceSettings::ServerCAFile();
    tls.clientIdentity = [] { return ReadClientIdentity(); };
    client.SetTls(std::move(tls));
}

bool LogRefusal(const platform::http::Response& response, const std::string& url) {
    if (!response.certificateRefused) return false;
    // The server's address without the path: which server it was is what a reader needs.
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    Logger::Error("FWServerData: certificate of " + url.substr(0, path) + " refused: " + response.error);
    return true;
}

}  // namespace ServiceTls
