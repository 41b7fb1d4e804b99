/*
 * Enciphers and deciphers whole buffers with OpenSSL's EVP interface. Encrypt and Decrypt both go
 * through Run, which differs only in the direction flag and in the length check for cipher text.
 * No state outlives a call.
 */
#include "foundation/AesCbc.h"

#include <openssl/evp.h>

#include <memory>

namespace AesCbc {

namespace {

constexpr std::size_t kBlock = 16;

// Lets unique_ptr free the context on each early return of Run.
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<std::vector<std::uint8_t>> Run(bool encrypt, std::span<const std::uint8_t> input,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> iv) {
    // The key length alone picks the cipher, so a 24-byte key gives none.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher || iv.size() != kBlock) return std::nullopt;
    if (!encrypt && input.size() % kBlock != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Room for one more block than the input, because padding adds 1 to 16 bytes: 16 plain bytes
    // become 32, and 20 become 32 as well.
    std::vector<std::uint8_t> output(input.size() + kBlock);
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1)
        return std::nullopt;
    // Update and Final each report what they wrote; their sum is the true length. When
    // deciphering, it no longer includes the padding.
    output.resize(static_cast<std::size_t>(written + last));
    return output;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plain,
                                                 std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv) {
    return Run(true, plain, key, iv);
}

std::optional<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> cipher,
                                                 std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv) {
    return Run(false, cipher, key, iv);
}

}  // namespace AesCbc
