/*
 * Computes SHA-256 through OpenSSL's EVP interface. A failure while setting up or feeding data
 * clears `ok` in the State, after which Update does nothing and HexDigest returns an empty text.
 */
#include "updates/helper/Sha256.h"

#include <openssl/evp.h>

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Relies on `context` being declared, and so initialised, before it.
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
    if (state_->ok && size > 0) state_->ok = EVP_DigestUpdate(state_->context, data, size) == 1;
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty text never equals a digest, so a failure cannot pass for a match.
    if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest, &length) != 1) return {};
    // A finished context takes no more data, so later calls give an empty text.
    state_->ok = false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

std::string Sha256::Of(const void* data, std::size_t size) {
    Sha256 digest;
    digest.Update(data, size);
    return digest.HexDigest();
}

bool Sha256::IsHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
