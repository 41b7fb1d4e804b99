#include "ui/dialogs/CustomFirmwareLoader.h"

#include <openssl/evp.h>
#include <unicode/ustring.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "model/CustomFirmwareModel.h"
#include "native/CRC.h"
#include "platform/store/UserDefaults.h"

namespace {

constexpr char kPackageKeySetting[] = "CustomFirmwarePackageKey";
constexpr char kDefaultPackageKey[] = "vrTmaWeb";
constexpr std::size_t kAesBlock = 16;

using Bytes = std::vector<std::uint8_t>;

std::string Base64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::optional<Bytes> FromBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes bytes(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

bool IsUtf8(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

// The whole file; none for a folder, a file that cannot be read or one beyond the size bound.
std::optional<Bytes> ReadWholeFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > CustomFirmwareLoader::kMaxFileSize) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return bytes;
}

// AES-128 in CBC mode with PKCS#7 padding; none for a key or vector that is not 16 bytes, cipher text
// that is not whole blocks, or wrong padding.
std::optional<Bytes> AesCbc(bool encrypt, std::span<const std::uint8_t> input,
                            std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
    if (key.size() != kAesBlock || iv.size() != kAesBlock) return std::nullopt;
    if (!encrypt && input.size() % kAesBlock != 0) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                                      encrypt ? 1 : 0) != 1)
        return std::nullopt;
    Bytes output(input.size() + kAesBlock);
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, input.data(),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), output.data() + written, &last) != 1) {
        return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(written + last));
    return output;
}

void ShowFailure(MessageType type) {
    const Language& language = Language::Instance();
    GlobalInfo::SharedInstance().ShowMessageBox(
        language.GetMessage(MessageType::Error).Main, language.GetMessage(type).Main,
        std::vector<std::string>{language.GetMessage(MessageType::Yes).Main});
}

bool Exists(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace

std::string CustomFirmwareLoader::PackageKey() {
    auto stored = platform::store::UserDefaults::Standard().String(kPackageKeySetting);
    return stored && !stored->empty() ? *stored : std::string(kDefaultPackageKey);
}

void CustomFirmwareLoader::SetPackageKey(const std::optional<std::string>& key) {
    if (key) {
        platform::store::UserDefaults::Standard().Set(kPackageKeySetting, *key);
    } else {
        platform::store::UserDefaults::Standard().Remove(kPackageKeySetting);
    }
}

std::optional<std::vector<std::uint8_t>> CustomFirmwareLoader::KeyBytes(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    Bytes bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

std::optional<std::string> CustomFirmwareLoader::Decrypt(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> iv) const {
    if (base64String.empty()) return std::nullopt;
    const auto cipher = FromBase64(base64String);
    if (!cipher || cipher->empty()) return std::nullopt;
    const auto plain = AesCbc(false, *cipher, key, iv);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    if (!IsUtf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> CustomFirmwareLoader::Encrypt(const std::string& text,
                                                         std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> iv) {
    const auto cipher =
        AesCbc(true, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key, iv);
    if (!cipher) return std::nullopt;
    return Base64(*cipher);
}

bool CustomFirmwareLoader::Load(const std::string& keyFilePath, const std::string& dataFilePath) {
    const auto fail = [](MessageType type, const char* line) {
        ShowFailure(type);
        Logger::Error(line);
        return false;
    };
    Logger::Info("CustomFirmwareController OkAction(): Enter.");
    if (!Exists(keyFilePath)) {
        return fail(MessageType::FileNotFound, "CustomFirmwareController OkAction(): Key File not found.");
    }
    auto keyFile = ReadWholeFile(keyFilePath);
    if (!keyFile) {
        return fail(MessageType::DecryptionKeyError,
                    "CustomFirmwareController OkAction(): unable to read key file.");
    }
    base64String = Base64(*keyFile);
    const auto packageKey = KeyBytes(PackageKey());
    std::optional<std::string> dataKey;
    if (packageKey) dataKey = Decrypt(*packageKey, *packageKey);
    if (!dataKey) {
        return fail(MessageType::DecryptionKeyError,
                    "CustomFirmwareController OkAction(): decKey is not decrypted.");
    }
    Logger::Info("CustomFirmwareController OkAction(): decKey is decrypted.");
    const auto dataKeyBytes = KeyBytes(*dataKey);
    base64String.clear();

    if (!Exists(dataFilePath)) {
        Logger::Error("CustomFirmwareController OkAction(): Data File is not found.");
        ShowFailure(MessageType::FileNotFound);
        return false;
    }
    auto dataFile = ReadWholeFile(dataFilePath);
    if (!dataFile) {
        return fail(MessageType::DecryptionKeyError,
                    "CustomFirmwareController OkAction(): unable to read data file.");
    }
    base64String = Base64(*dataFile);
    Logger::Info("CustomFirmwareController OkAction(): Data File is found.");
    std::optional<std::string> json;
    if (dataKeyBytes) json = Decrypt(*dataKeyBytes, *dataKeyBytes);
    if (!json) {
        return fail(MessageType::DecryptionFileError,
                    "CustomFirmwareController OkAction(): decFirmware is not decrypted.");
    }
    Logger::Info("CustomFirmwareController OkAction(): decFirmware is decrypted.");

    const auto result = CustomFirmwareModel::FromJsonText(*json);
    auto package = std::make_shared<CustomFirmwareModel>();
    package->DeviceName = result->DeviceName;
    package->KeyPath = keyFilePath;
    package->FirmwarePath = dataFilePath;
    package->PSKeyEF = result->PSKeyEF;
    package->IsPSKeyEFConfigured = result->IsPSKeyEFConfigured;
    package->efChipVersion = result->efChipVersion;
    package->PSKeyVersion = result->PSKeyVersion;
    package->IsPSKeyEFVersionConfigured = result->IsPSKeyEFVersionConfigured;
    package->wordShift = result->wordShift;
    package->version = result->version;

    // A package with a bad image is refused whole; the package active before stays active.
    const CRC crc;
    const auto refuse = [&fail](const char* line) { return fail(MessageType::SignatureError, line); };
    const SharedBytes dfu = result->DFUFileBytes();
    if (!dfu || !crc.IsCRCValid(*dfu))
        return refuse("CustomFirmwareController OkAction(): result.DFUFile is not IsCRCValid or nil.");
    package->DFUFile.Set(dfu);
    Logger::Info("CustomFirmwareController OkAction(): result.DFUFile is IsCRCValid.");
    if (const SharedBytes erase = result->EraseFileBytes()) {
        if (!crc.IsCRCValid(*erase))
            return refuse("CustomFirmwareController OkAction(): result.EraseFile is not IsCRCValid or nil.");
        package->EraseFile.Set(erase);
        Logger::Info("CustomFirmwareController OkAction(): result.EraseFile is IsCRCValid.");
    }
    if (const SharedBytes externalFlash = result->EFFileBytes()) {
        if (!crc.IsCRCValidEF(*externalFlash))
            return refuse("CustomFirmwareController OkAction(): result.EFFile is not IsCRCValid or nil.");
        package->EFFile.Set(externalFlash);
        Logger::Info("CustomFirmwareController OkAction(): result.EFFile is IsCRCValid.");
    }
    CustomFirmwareModel::SetInstance(std::move(package));
    return true;
}
