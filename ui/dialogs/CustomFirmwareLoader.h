#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class Catalogue;
class CustomFirmwareModel;

// Loads a custom-firmware package: a key file and a data file, each the raw bytes of an AES-CBC
// cipher text with PKCS#7 padding. The key file holds the data key, enciphered with the package key;
// the data file holds the package's JSON object, enciphered with the data key. For both, the key and
// the initialisation vector are the key text's UTF-16LE bytes (16 bytes: AES-128).
//
// Each failure is shown in a message box and logged; the active package changes only when a load
// has succeeded whole.
class CustomFirmwareLoader {
  public:
    // The package key; user-defaults key "CustomFirmwarePackageKey", by default the key every package
    // has been made with. Never logged.
    static std::string PackageKey();
    static void SetPackageKey(const std::optional<std::string>& key);

    // The key bytes of a text: its UTF-16LE code units (no byte-order mark). None when the text is not
    // UTF-8.
    static std::optional<std::vector<std::uint8_t>> KeyBytes(const std::string& text);

    // Decrypts the cipher text held in base64String to UTF-8 text; none on any failure (nothing held,
    // a wrong key or padding, a key or vector that is not 16 bytes, a result that is not UTF-8).
    std::optional<std::string> Decrypt(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv) const;
    // The inverse, as base64 text: how packages are made.
    static std::optional<std::string> Encrypt(const std::string& text, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> iv);

    // Loads the package at the two paths and makes it the active one; false (with its box shown)
    // when any step fails. Its DFU and erase images must be DFU files made for a headset of `catalogue`,
    // the one the headsets are identified by; with none read yet, their file suffix is all there is to
    // check.
    bool Load(const std::string& keyFilePath, const std::string& dataFilePath,
              const Catalogue* catalogue = nullptr);

    // The file being decrypted, as base64 text.
    std::string base64String;

    // Files larger than this are not read: no package comes near it.
    static constexpr std::uintmax_t kMaxFileSize = 256u * 1024 * 1024;
};
