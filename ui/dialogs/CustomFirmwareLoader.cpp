/*
 * Turns a key file and a data file into the active CustomFirmwareModel in two decryption steps:
 * the package key opens the key file, and the text found there opens the data file. The member
 * base64String carries the cipher text from Load to Decrypt, so one loader can run only one load
 * at a time. The JSON's plain fields are copied into a fresh model, and its images join them one
 * by one as they pass their checks. Publishing that model is the last step, so each earlier return
 * leaves the active package alone.
 */
#include "ui/dialogs/CustomFirmwareLoader.h"

#include <filesystem>
#include <set>

#include "device/FirmwareImageCheck.h"
#include "foundation/Base64.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "foundation/PackageCipher.h"
#include "model/CustomFirmwareModel.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"

namespace {

constexpr char kPackageKeySetting[] = "CustomFirmwarePackageKey";
// Eight characters give 16 bytes of UTF-16LE, the length Decrypt needs for both key and vector.
constexpr char kDefaultPackageKey[] = "vrTmaWeb";

using Bytes = std::vector<std::uint8_t>;

// The whole file; none for a folder, a pipe, a file that cannot be read or one beyond the size bound.
std::optional<Bytes> ReadWholeFile(const std::string& path) {
    const auto file = platform::store::ReadRegularFile(path, CustomFirmwareLoader::kMaxFileSize);
    if (file.outcome != platform::store::FileRead::Outcome::Read) return std::nullopt;
    return Bytes(file.content.begin(), file.content.end());
}

// The text goes through Message::Format only when there are arguments; otherwise it is shown as it
// stands.
void ShowFailure(MessageType type, const std::vector<std::string>& arguments = {}) {
    const Language& language = Language::Instance();
    const std::string& text = language.GetMessage(type).Main;
    GlobalInfo::SharedInstance().ShowMessageBox(
        language.GetMessage(MessageType::Error).Main,
        arguments.empty() ? text : Message::Format(text, arguments),
        std::vector<std::string>{language.GetMessage(MessageType::Yes).Main});
}

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// cannot be examined counts as not found, as does an empty one.
bool Exists(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

}  // namespace

// An empty stored value counts as none, so the default applies to it too.
std::string CustomFirmwareLoader::PackageKey() {
    auto stored = platform::store::UserDefaults::Standard().String(kPackageKeySetting);
    return stored && !stored->empty() ? *stored : std::string(kDefaultPackageKey);
}

void CustomFirmwareLoader::SetPackageKey(const std::optional<std::string>& key) {
    // Passing no key removes the setting, which brings PackageKey() back to the default.
    if (key) {
        platform::store::UserDefaults::Standard().Set(kPackageKeySetting, *key);
    } else {
        platform::store::UserDefaults::Standard().Remove(kPackageKeySetting);
    }
}

std::optional<std::vector<std::uint8_t>> CustomFirmwareLoader::KeyBytes(const std::string& text) {
    return PackageCipher::KeyBytes(text);
}

std::optional<std::string> CustomFirmwareLoader::Decrypt(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> iv) const {
    if (base64String.empty()) return std::nullopt;
    return PackageCipher::DecryptText(base64String, key, iv);
}

std::optional<std::string> CustomFirmwareLoader::Encrypt(const std::string& text,
                                                         std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> iv) {
    return PackageCipher::EncryptText(text, key, iv);
}

bool CustomFirmwareLoader::Load(const std::string& keyFilePath, const std::string& dataFilePath,
                                const Catalogue* catalogue) {
    // Always returns false, so a failing step can show its box, log its line and leave Load in one
    // statement.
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
    // Decrypt takes no cipher text as an argument; it reads this member, so the file has to be
    // placed here first.
    base64String = Base64::Encode(*keyFile);
    const auto packageKey = KeyBytes(PackageKey());
    std::optional<std::string> dataKey;
    // The same bytes serve as key and as initialisation vector. If the package key has no byte
    // form, dataKey stays empty and the check below reports it.
    if (packageKey) dataKey = Decrypt(*packageKey, *packageKey);
    if (!dataKey) {
        return fail(MessageType::DecryptionKeyError,
                    "CustomFirmwareController OkAction(): decKey is not decrypted.");
    }
    Logger::Info("CustomFirmwareController OkAction(): decKey is decrypted.");
    // A data key that cannot be used is not reported here but after the data file has been read,
    // as a decryption file error. For example, a key text of 7 ASCII characters gives 14 bytes
    // instead of 16, and the second Decrypt then returns none.
    const auto dataKeyBytes = KeyBytes(*dataKey);
    // Drops the key file's cipher text, so that none of it is held if the data file turns out to
    // be missing or unreadable.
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
    base64String = Base64::Encode(*dataFile);
    Logger::Info("CustomFirmwareController OkAction(): Data File is found.");
    std::optional<std::string> json;
    if (dataKeyBytes) json = Decrypt(*dataKeyBytes, *dataKeyBytes);
    if (!json) {
        return fail(MessageType::DecryptionFileError,
                    "CustomFirmwareController OkAction(): decFirmware is not decrypted.");
    }
    Logger::Info("CustomFirmwareController OkAction(): decFirmware is decrypted.");

    const auto result = CustomFirmwareModel::FromJsonText(*json);
    // The plain fields are copied now, with the two paths taken from the arguments so that the
    // window can show them again. The images are left unset until each has been checked.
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

    // A package with a bad image is refused whole; the package active before stays active. An image that
    // is no DFU file, or one made for a device no headset is, would be refused only as it is written.
    const auto refuse = [&fail](const char* line) { return fail(MessageType::SignatureError, line); };
    // Without a catalogue the set is empty, and WhyNotFor then has no device to compare the image
    // with.
    const auto devices =
        catalogue ? FirmwareImageCheck::DevicesOf(*catalogue) : std::set<FirmwareImageCheck::DeviceIds>();
    // True means the image is refused and its box has been shown, so the caller only has to return
    // false. An empty reason from WhyNotFor means the image is accepted.
    const auto notForTheHeadsets = [&](const Bytes& image, const char* name) {
        const std::string why = FirmwareImageCheck::WhyNotFor(image, devices);
        if (why.empty()) return false;
        Logger::Error(std::string("CustomFirmwareController OkAction(): result.") + name + " " + why +
                      ", the package is refused.");
        // With no ids to be read from the image, the general signature message is shown; otherwise
        // the message names those ids and the product.
        const auto ids = FirmwareImageCheck::ImageIds(image);
        if (!ids) {
            ShowFailure(MessageType::SignatureError);
        } else {
            ShowFailure(MessageType::CustomFirmwareForAnotherDevice,
                        {ids->ToString(), GlobalInfo::SharedInstance().ProductName().value_or("")});
        }
        return true;
    };
    const SharedBytes dfu = result->DFUFileBytes();
    // The DFU image is the one image a package must have: a missing one is refused just like one
    // with a bad checksum.
    if (!dfu || !FirmwareImageCheck::IsImageCRCValid(*dfu))
        return refuse("CustomFirmwareController OkAction(): result.DFUFile is not IsCRCValid or nil.");
    if (notForTheHeadsets(*dfu, "DFUFile")) return false;
    package->DFUFile.Set(dfu);
    Logger::Info("CustomFirmwareController OkAction(): result.DFUFile is IsCRCValid.");
    // The erase image is optional, and a package without it skips this block. One that is present
    // must pass the same two checks as the DFU image, or the whole package is refused.
    if (const SharedBytes erase = result->EraseFileBytes()) {
        if (!FirmwareImageCheck::IsImageCRCValid(*erase))
            return refuse("CustomFirmwareController OkAction(): result.EraseFile is not IsCRCValid or nil.");
        if (notForTheHeadsets(*erase, "EraseFile")) return false;
        package->EraseFile.Set(erase);
        Logger::Info("CustomFirmwareController OkAction(): result.EraseFile is IsCRCValid.");
    }
    // Also optional. It has a checksum test of its own and is not compared with the catalogue's
    // devices.
    if (const SharedBytes externalFlash = result->EFFileBytes()) {
        if (!FirmwareImageCheck::IsExternalFlashImageCRCValid(*externalFlash))
            return refuse("CustomFirmwareController OkAction(): result.EFFile is not IsCRCValid or nil.");
        package->EFFile.Set(externalFlash);
        Logger::Info("CustomFirmwareController OkAction(): result.EFFile is IsCRCValid.");
    }
    // Reached only when each image present has passed, so a partly filled model never becomes the
    // active one.
    CustomFirmwareModel::SetInstance(std::move(package));
    return true;
}
