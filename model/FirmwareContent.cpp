#include "model/FirmwareContent.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<FirmwareContent>& FirmwareContent::Fields() {
    static const FieldTable<FirmwareContent> table{
        F("Dfu", &FirmwareContent::Dfu),
        F("Erase", &FirmwareContent::Erase),
        F("EF", &FirmwareContent::EF),
    };
    return table;
}
