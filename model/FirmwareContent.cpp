/*
 * Lists the three fields of FirmwareContent under their own names and instantiates its Record base
 * here, where RecordFieldsJson.h is included.
 */
#include "model/FirmwareContent.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<FirmwareContent>& FirmwareContent::Fields() {
    static const platform::NoDestructor<FieldTable<FirmwareContent>> table{
        F("Dfu", &FirmwareContent::Dfu),
        F("Erase", &FirmwareContent::Erase),
        F("EF", &FirmwareContent::EF),
    };
    return *table;
}

template class platform::record::Record<FirmwareContent>;
