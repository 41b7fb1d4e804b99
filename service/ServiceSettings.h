#pragma once

#include <optional>
#include <string>

// The settings of the service client's TLS connection. None of them is logged.
namespace ServiceSettings {

// The pass phrase of the client identity file; user-defaults key "ClientIdentityPassPhrase", default the
// phrase the identity has always been made with.
std::string ClientIdentityPassPhrase();
void SetClientIdentityPassPhrase(const std::optional<std::string>& passPhrase);

// A CA file (PEM) trusted for the service's server besides the system's trust store; config/Config.plist
// key "ServerCAFile", none by default.
std::optional<std::string> ServerCAFile();
void SetServerCAFile(const std::optional<std::string>& path);

// The client identity file; config/Config.plist key "ClientIdentityFile", by default the bundle
// resource "ZyrUpdaterClient.p12".
std::string ClientIdentityFile();
void SetClientIdentityFile(const std::optional<std::string>& path);

}  // namespace ServiceSettings
