/*
 * Implements the application update record: its table of stored fields, a factory and the checked
 * reading of the product edition. The factory stores the edition as a number and the version as
 * text through the setters, and moves the texts and the document in. The operating system ids are
 * stored, but the links made from them are not.
 */
#include "model/ApplicationUpdate.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ApplicationUpdate>& ApplicationUpdate::Fields() {
    // Built once on the first call and shared afterwards. A member missing from this list is not
    // part of the stored record, as with OperatingSystems.
    static const platform::NoDestructor<FieldTable<ApplicationUpdate>> table{
        F("ApplicationUpdateId", &ApplicationUpdate::ApplicationUpdateId),
        F("ProductVersionTypeInt", &ApplicationUpdate::ProductVersionTypeInt),
        F("IsEnabled", &ApplicationUpdate::IsEnabled),
        F("IsCritical", &ApplicationUpdate::IsCritical),
        F("CriticalMessage", &ApplicationUpdate::CriticalMessage),
        F("URLApplicationUpdate", &ApplicationUpdate::URLApplicationUpdate),
        F("VersionString", &ApplicationUpdate::VersionString),
        F("ReleaseNoteDocument", &ApplicationUpdate::ReleaseNoteDocument),
        F("ReleaseNoteDocumentName", &ApplicationUpdate::ReleaseNoteDocumentName),
        F("OperatingSystemsIds", &ApplicationUpdate::OperatingSystemsIds),
    };
    return *table;
}

// Compiles the record base's members for this type in this file.
template class platform::record::Record<ApplicationUpdate>;

std::shared_ptr<ApplicationUpdate> ApplicationUpdate::initWithApplicationUpdateId(
    std::int64_t applicationUpdateId, ProductVersionTypes productVersionType, bool isEnabled, bool isCritical,
    std::optional<std::string> criticalMessage, std::optional<std::string> urlApplicationUpdate,
    const std::shared_ptr<Version>& versionData, ByteData releaseNoteDocument,
    std::optional<std::string> releaseNoteDocumentName, Links<OS> operatingSystems) {
    auto update = std::make_shared<ApplicationUpdate>();
    update->ApplicationUpdateId = applicationUpdateId;
    update->SetProductVersionType(productVersionType);
    update->IsEnabled = isEnabled;
    update->IsCritical = isCritical;
    update->CriticalMessage = std::move(criticalMessage);
    update->URLApplicationUpdate = std::move(urlApplicationUpdate);
    // The version object is not kept: VersionData() reads it back from the text.
    update->SetVersionData(versionData);
    update->ReleaseNoteDocument = std::move(releaseNoteDocument);
    update->ReleaseNoteDocumentName = std::move(releaseNoteDocumentName);
    // Holds until the record is linked in a catalogue; LinkAll then sets the links anew from
    // OperatingSystemsIds, which this factory does not fill.
    update->OperatingSystems = std::move(operatingSystems);
    return update;
}

ProductVersionTypes ApplicationUpdate::ProductVersionType() const {
    // Checks the number instead of casting it, so the result is a defined enumerator.
    return RecordViews::Enumeration(ProductVersionTypeInt, ProductVersionTypes(ProductVersionTypes::Unknown));
}
