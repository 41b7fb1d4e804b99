#pragma once

#include <cstdint>

#include "model/RecordFields.h"

// The Chinese DFU help document of one device model.
class DFUHelpDocumentChinese final : public platform::record::Record<DFUHelpDocumentChinese> {
  public:
    std::int64_t DeviceModelId = 0;
    std::int64_t DFUHelpDocumentChineseId = 0;
    ByteData DFUHelpChineseDocument;

    static const platform::record::FieldTable<DFUHelpDocumentChinese>& Fields();
};
