#pragma once

#include <optional>
#include <string>
#include <vector>

// The native layer's text cipher: AES-256 (see AES256.h) under the application's string-cipher pass
// phrase (GlobalInfo::StringCipherPassPhrase, a setting). A cipher text's text form has one
// character per cipher byte, the byte's value as the character's code (so bytes from 0x80 on are
// two UTF-8 bytes); reading it back takes the low 8 bits of each character's code.
class GlobalInfo_objc {
  public:
    static std::string EncryptMessage(const std::string& text);
    // None when the text is no cipher text under the pass phrase, or the result is not UTF-8.
    static std::optional<std::string> DecryptMessage(const std::string& text);

    // The first text followed by the others up to the first absent one; the empty text when the
    // first is absent.
    static std::string append(const std::optional<std::string>& first,
                              const std::vector<std::optional<std::string>>& more = {});
};
