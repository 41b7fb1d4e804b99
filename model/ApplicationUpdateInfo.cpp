/*
 * Implements the release description: its table of stored fields, a factory and the checked
 * reading of the product edition. Its layout follows ApplicationUpdate, but the table has no
 * operating system ids, so a stored copy says nothing about the systems. The links given to the
 * factory therefore stay with the object in memory.
 */
#include "model/ApplicationUpdateInfo.h"
#include "model/RecordFieldsJson.h"
#include "platform/NoDestructor.h"

using platform::record::F;
using platform::record::FieldTable;

const FieldTable<ApplicationUpdateInfo>& ApplicationUpdateInfo::Fields() {
    // Built on the first call and shared by later ones. The entry names match those of
    // ApplicationUpdate, so a field renamed in one table makes the two differ.
    static const platform::NoDestructor<FieldTable<ApplicationUpdateInfo>> table{
        F("ApplicationUpdateId", &ApplicationUpdateInfo::ApplicationUpdateId),
        F("ProductVersionTypeInt", &ApplicationUpdateInfo::ProductVersionTypeInt),
        F("IsEnabled", &ApplicationUpdateInfo::IsEnabled),
        F("IsCritical", &ApplicationUpdateInfo::IsCritical),
        F("CriticalMessage", &ApplicationUpdateInfo::CriticalMessage),
        F("URLApplicationUpdate", &ApplicationUpdateInfo::URLApplicationUpdate),
        F("VersionString", &ApplicationUpdateInfo::VersionString),
        F("ReleaseNoteDocument", &ApplicationUpdateInfo::ReleaseNoteDocument),
        F("ReleaseNoteDocumentName", &ApplicationUpdateInfo::ReleaseNoteDocumentName),
    };
    return *table;
}

// Compiles the record base's members for this type in this file.
template class platform::record::Record<ApplicationUpdateInfo>;

std::shared_ptr<ApplicationUpdateInfo> ApplicationUpdateInfo::initWithApplicationUpdateId(
    std::int64_t applicationUpdateId, ProductVersionTypes productVersionType, bool isEnabled, bool isCritical,
    std::optional<std::string> criticalMessage, std::optional<std::string> urlApplicationUpdate,
    const std::shared_ptr<Version>& versionData, ByteData releaseNoteDocument,
    std::optional<std::string> releaseNoteDocumentName, Links<OS> operatingSystems) {
    auto update = std::make_shared<ApplicationUpdateInfo>();
    update->ApplicationUpdateId = applicationUpdateId;
    update->SetProductVersionType(productVersionType);
    update->IsEnabled = isEnabled;
    update->IsCritical = isCritical;
    update->CriticalMessage = std::move(criticalMessage);
    update->URLApplicationUpdate = std::move(urlApplicationUpdate);
    // Stored as text; the caller's version object is not referenced afterwards.
    update->SetVersionData(versionData);
    update->ReleaseNoteDocument = std::move(releaseNoteDocument);
    update->ReleaseNoteDocumentName = std::move(releaseNoteDocumentName);
    // Moved in as given. Catalogue::LinkAll handles no records of this type, so it neither
    // replaces nor completes these links.
    update->OperatingSystems = std::move(operatingSystems);
    return update;
}

ProductVersionTypes ApplicationUpdateInfo::ProductVersionType() const {
    // The fallback applies to reading alone; the stored number is left as it is.
    return RecordViews::Enumeration(ProductVersionTypeInt, ProductVersionTypes(ProductVersionTypes::Unknown));
}
