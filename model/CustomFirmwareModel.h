#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// A custom-firmware package as the user supplies it: the decrypted JSON object of its data file, by
// these field names. The active package (Instance) puts the application into custom-firmware mode.
class CustomFirmwareModel final : public platform::record::Record<CustomFirmwareModel> {
  public:
    std::optional<std::string> DeviceName;
    std::optional<std::string> FirmwarePath;
    std::optional<std::string> ErasePath;
    std::optional<std::string> EFPath;
    ByteData DFUFile;
    ByteData EFFile;
    ByteData EraseFile;
    std::optional<std::string> VersionString;
    bool IsEnabledEncryption = false;
    std::optional<std::string> KeyPath;
    std::optional<std::string> CustomFirmwareFilePath;
    std::int64_t PSKeyEF = 0;
    bool IsPSKeyEFConfigured = false;
    std::optional<std::string> efChipVersion;
    std::int64_t PSKeyVersion = 0;
    bool IsPSKeyEFVersionConfigured = false;
    std::int64_t wordShift = 0;
    std::int64_t version = 0;

    static const platform::record::FieldTable<CustomFirmwareModel>& Fields();

    SharedBytes DFUFileBytes() const { return DFUFile.Get(); }
    SharedBytes EFFileBytes() const { return EFFile.Get(); }
    SharedBytes EraseFileBytes() const { return EraseFile.Get(); }
    std::int64_t DFUFileSize() const { return DFUFile.Size(); }
    std::int64_t EFFileSize() const { return EFFile.Size(); }
    std::int64_t EraseFileSize() const { return EraseFile.Size(); }
    // A package carries a DFU image (even an empty one).
    bool IsEnabled() const { return DFUFile.IsPresent(); }
    bool IsEnabledEF() const { return EFFile.IsPresent(); }

    // The active package; none outside custom-firmware mode. A package is published whole and never
    // changed afterwards, so any thread may read the one it got.
    static std::shared_ptr<const CustomFirmwareModel> Instance();
    static void SetInstance(std::shared_ptr<const CustomFirmwareModel> package);
};
