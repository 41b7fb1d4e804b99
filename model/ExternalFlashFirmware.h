#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/RecordFields.h"

// The external-flash part of a firmware, with the PS keys that record its partitions and version.
class ExternalFlashFirmware final : public platform::record::Record<ExternalFlashFirmware> {
  public:
    std::int64_t ExternalFlashFirmwareId = 0;
    std::int64_t FirmwareId = 0;
    std::optional<std::string> Name;
    bool IsEnabled = false;
    std::optional<std::string> URLReleaseNote;
    std::optional<std::string> ExternalFlashFileType;
    bool IsPSKeyEFConfigured = false;
    std::int64_t PSKeyEF = 0;
    std::optional<std::string> EFChipVersion;
    bool IsPSKeyEFVersionConfigured = false;
    std::int64_t PSKeyEFVersion = 0;
    std::int64_t PSKeyEFVersionWordShift = 0;
    std::int64_t EFVersion = 0;
    ByteData EFFile;  // stored by the download while others read the record

    static const platform::record::FieldTable<ExternalFlashFirmware>& Fields();

    SharedBytes EFFileBytes() const { return EFFile.Get(); }
    std::int64_t EFFileSize() const { return EFFile.Size(); }
};
