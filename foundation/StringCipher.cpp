#include "foundation/StringCipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace StringCipher {

namespace {

constexpr char kMagic[] = "Salted__";
constexpr std::size_t kMagicSize = 8;
constexpr std::size_t kSaltSize = 8;
constexpr std::size_t kBlock = 16;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool DeriveKey(const std::string& passPhrase, const unsigned char* salt, unsigned char* key,
               unsigned char* iv) {
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt,
                          reinterpret_cast<const unsigned char*>(passPhrase.data()),
                          static_cast<int>(passPhrase.size()), 1, key, iv) == 32;
}

std::string Base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

bool FromBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!ok) return false;
    }
    bytes.assign(3 * text.size() / 4, 0);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return false;
    std::size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return true;
}

}  // namespace

std::string Encrypt(const std::string& plain, const std::string& passPhrase) {
    std::array<unsigned char, kSaltSize> salt{};
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    if (!DeriveKey(passPhrase, salt.data(), key.data(), iv.data())) return {};

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return {};
    }
    std::vector<unsigned char> out(kMagicSize + kSaltSize + plain.size() + kBlock);
    std::memcpy(out.data(), kMagic, kMagicSize);
    std::memcpy(out.data() + kMagicSize, salt.data(), kSaltSize);
    int length = 0;
    int tail = 0;
    unsigned char* body = out.data() + kMagicSize + kSaltSize;
    if (EVP_EncryptUpdate(context.get(), body, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), body + length, &tail) != 1) {
        return {};
    }
    out.resize(kMagicSize + kSaltSize + static_cast<std::size_t>(length + tail));
    return Base64(out);
}

std::string Decrypt(const std::string& cipher, const std::string& passPhrase) {
    std::vector<unsigned char> bytes;
    if (!FromBase64(cipher, bytes)) return {};
    if (bytes.size() < kMagicSize + kSaltSize + kBlock ||
        (bytes.size() - kMagicSize - kSaltSize) % kBlock != 0 ||
        std::memcmp(bytes.data(), kMagic, kMagicSize) != 0) {
        return {};
    }
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    if (!DeriveKey(passPhrase, bytes.data() + kMagicSize, key.data(), iv.data())) return {};

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        return {};
    }
    const unsigned char* body = bytes.data() + kMagicSize + kSaltSize;
    const int bodySize = static_cast<int>(bytes.size() - kMagicSize - kSaltSize);
    std::string plain(static_cast<std::size_t>(bodySize) + kBlock, '\0');
    int length = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(context.get(), out, &length, body, bodySize) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + length, &tail) != 1) {
        return {};
    }
    plain.resize(static_cast<std::size_t>(length + tail));
    return plain;
}

}  // namespace StringCipher
