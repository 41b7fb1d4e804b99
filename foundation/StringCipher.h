#pragma once

#include <string>

// AES-256-CBC under a pass phrase, in the salted form of `openssl enc -aes-256-cbc -md md5 -a -A`:
// base64 of "Salted__", an 8-byte random salt and the cipher bytes, as one printable line.
namespace StringCipher {

std::string Encrypt(const std::string& plain, const std::string& passPhrase);
// Anything that is not such a text, or fails to decrypt, gives the empty text.
std::string Decrypt(const std::string& cipher, const std::string& passPhrase);

}  // namespace StringCipher
