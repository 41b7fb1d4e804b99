/*
 * Maps the stored fields of a firmware and decides whether its images are complete enough for an
 * update. The check looks at presence only, not at the contents or size of an image.
 */
#include "model/Firmware.h"

#include "model/ModelLog.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

// ExternalFlashFirmwareData and CoreConfigurations are not listed. The latter has an id list in
// the table, the former has none.
const FieldTable<Firmware>& Firmware::Fields() {
    static const platform::NoDestructor<FieldTable<Firmware>> table{
        F("FirmwareId", &Firmware::FirmwareId),
        F("Name", &Firmware::Name),
        F("EraseName", &Firmware::EraseName),
        F("IsEnabled", &Firmware::IsEnabled),
        F("URLReleaseNote", &Firmware::URLReleaseNote),
        F("DFUFile", &Firmware::DFUFile),
        F("EraseFile", &Firmware::EraseFile),
        F("VersionString", &Firmware::VersionString),
        F("VersionIntervalsString", &Firmware::VersionIntervalsString),
        F("TwoStepIntervalsString", &Firmware::TwoStepIntervalsString),
        F("FirmwareFilePath", &Firmware::FirmwareFilePath),
        F("EraseFilePath", &Firmware::EraseFilePath),
        F("CoreConfigurationsIds", &Firmware::CoreConfigurationsIds),
        F("NameMessageHelpDocumentConnect", &Firmware::NameMessageHelpDocumentConnect),
        F("NameMessageHelpDocumentAfterUpdate", &Firmware::NameMessageHelpDocumentAfterUpdate),
        F("MessageHelpDocumentConnect", &Firmware::MessageHelpDocumentConnect),
        F("MessageHelpDocumentAfterUpdate", &Firmware::MessageHelpDocumentAfterUpdate),
        F("MessageVersionIntervalsString", &Firmware::MessageVersionIntervalsString),
    };
    return *table;
}

template class platform::record::Record<Firmware>;

bool Firmware::IsFirmwareNull(const Firmware* firmware) {
    ModelLog::Scope scope("Firmware IsFirmwareNull()");
    // Starts from the unusable answer, so a null pointer or a missing DFU image needs no branch of
    // its own.
    bool result = true;
    if (firmware != nullptr && firmware->DFUFile.IsPresent()) {
        // The erase image matters only if EraseName is filled. With a DFU image present, an empty
        // name gives false whatever EraseFile holds; a filled name without its image gives true.
        result =
            GlobalDefinitions::IsNullOrEmpty(firmware->EraseName) ? false : !firmware->EraseFile.IsPresent();
    }
    scope.Debug(result ? "return true" : "return false");
    return result;
}
