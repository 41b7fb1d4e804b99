#include "native/AES256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<std::vector<std::uint8_t>> Run(std::span<const std::uint8_t> bytes, const std::string& keyText,
                                             bool encrypt) {
    std::array<unsigned char, 32> key{};
    std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
    const std::array<unsigned char, 16> iv{};
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                      encrypt ? 1 : 0) != 1)
        return std::nullopt;
    std::vector<std::uint8_t> out(bytes.size() + 16);
    int written = 0;
    int final = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, bytes.data(), static_cast<int>(bytes.size())) !=
            1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &final) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + final));
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AES256EncryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key) {
    return Run(bytes, key, true);
}

std::optional<std::vector<std::uint8_t>> AES256DecryptWithKey(std::span<const std::uint8_t> bytes,
                                                              const std::string& key) {
    return Run(bytes, key, false);
}
