/*
 * Supplies the field table of the external-flash record and instantiates its Record base. Every
 * data member of the class is listed, the flash image included, so the record has no part that
 * exists only in memory.
 */
#include "model/ExternalFlashFirmware.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// Each name is paired with a member pointer, so the member's type selects how F treats it. A
// member added to the class but not listed here stays unknown to code that works through the
// table.
const FieldTable<ExternalFlashFirmware>& ExternalFlashFirmware::Fields() {
    static const platform::NoDestructor<FieldTable<ExternalFlashFirmware>> table{
        F("ExternalFlashFirmwareId", &ExternalFlashFirmware::ExternalFlashFirmwareId),
        F("FirmwareId", &ExternalFlashFirmware::FirmwareId),
        F("Name", &ExternalFlashFirmware::Name),
        F("IsEnabled", &ExternalFlashFirmware::IsEnabled),
        F("URLReleaseNote", &ExternalFlashFirmware::URLReleaseNote),
        F("ExternalFlashFileType", &ExternalFlashFirmware::ExternalFlashFileType),
        F("IsPSKeyEFConfigured", &ExternalFlashFirmware::IsPSKeyEFConfigured),
        F("PSKeyEF", &ExternalFlashFirmware::PSKeyEF),
        F("EFChipVersion", &ExternalFlashFirmware::EFChipVersion),
        F("IsPSKeyEFVersionConfigured", &ExternalFlashFirmware::IsPSKeyEFVersionConfigured),
        F("PSKeyEFVersion", &ExternalFlashFirmware::PSKeyEFVersion),
        F("PSKeyEFVersionWordShift", &ExternalFlashFirmware::PSKeyEFVersionWordShift),
        F("EFVersion", &ExternalFlashFirmware::EFVersion),
        F("EFFile", &ExternalFlashFirmware::EFFile),
    };
    return *table;
}

template class platform::record::Record<ExternalFlashFirmware>;
