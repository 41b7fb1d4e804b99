#pragma once

#include "model/RecordFields.h"

// The DFU, erase and external-flash images of one firmware as the content download delivers them.
class FirmwareContent final : public platform::record::Record<FirmwareContent> {
  public:
    ByteData Dfu;
    ByteData Erase;
    ByteData EF;

    static const platform::record::FieldTable<FirmwareContent>& Fields();

    SharedBytes DfuBytes() const { return Dfu.Get(); }
    SharedBytes EraseBytes() const { return Erase.Get(); }
    SharedBytes EFBytes() const { return EF.Get(); }
};
