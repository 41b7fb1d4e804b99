#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/HttpClient.h"

// The service's TLS: it asks every client for the identity "ZyrUpdaterClient", and we check its
// server against the system's trust store plus the CA file the settings may name.
namespace ServiceTls {

// The identity in a PKCS#12 file's bytes, opened with the pass-phrase setting; none when the bytes
// hold no key and certificate under it.
std::shared_ptr<platform::http::ClientIdentity> ImportClientIdentity(const std::vector<std::uint8_t>& bytes);
// The identity file read afresh, as every request asks for it, and opened again when its bytes or
// the pass phrase changed; none when it is missing or unreadable (the handshake then goes on without a
// client certificate and fails).
std::shared_ptr<platform::http::ClientIdentity> ReadClientIdentity();
// Points `client` at the current settings.
void Install(platform::http::HttpClient& client);
// Why the service was not trusted with a request.
enum class Refusal {
    None,
    Certificate,  // its certificate or host name did not pass verification
    Redirect,     // it sent the request on, to where it is not followed or to a server not trusted
};
Refusal RefusalOf(const platform::http::Response& response);
// When `response` failed for a refusal, logs why and where, in one line that the default log level
// shows. Returns whether it did.
bool LogRefusal(const platform::http::Response& response, const std::string& url);

}  // namespace ServiceTls
