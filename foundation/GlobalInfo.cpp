#include "foundation/GlobalInfo.h"

#include "foundation/StringCipher.h"
#include "platform/store/UserDefaults.h"

namespace {

constexpr char kStringCipherPassPhraseKey[] = "StringCipherPassPhrase";
constexpr char kDefaultStringCipherPassPhrase[] = "qomatel";

}  // namespace

GlobalInfo& GlobalInfo::SharedInstance() {
    static auto* instance = new GlobalInfo();
    return *instance;
}

std::string GlobalInfo::EncryptString(const std::string& text) const {
    return StringCipher::Encrypt(text, StringCipherPassPhrase());
}

std::string GlobalInfo::DecryptString(const std::string& text) const {
    return StringCipher::Decrypt(text, StringCipherPassPhrase());
}

std::string GlobalInfo::StringCipherPassPhrase() const {
    auto stored = platform::store::UserDefaults::Standard().String(kStringCipherPassPhraseKey);
    return stored && !stored->empty() ? *stored : std::string(kDefaultStringCipherPassPhrase);
}

void GlobalInfo::SetStringCipherPassPhrase(const std::string& passPhrase) {
    platform::store::UserDefaults::Standard().Set(kStringCipherPassPhraseKey, passPhrase);
}
