/*
 * Declares an update as it is stored, with typed access to its edition, version and release note.
 * The edition is held as a number and the version as text, and the accessors convert between these
 * and their typed forms. Operating systems appear twice: as ids, which are stored, and as links,
 * which Catalogue::LinkAll derives from the ids.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Enumerations.h"
#include "foundation/Version.h"
#include "model/RecordFields.h"

class OS;

// One published version of the application for one product edition.
class ApplicationUpdate final : public platform::record::Record<ApplicationUpdate> {
  public:
    std::int64_t ApplicationUpdateId = 0;
    // Can hold a number outside the enumeration; ProductVersionType() then gives Unknown and
    // leaves the number in place.
    std::int64_t ProductVersionTypeInt = 0;
    bool IsEnabled = false;
    bool IsCritical = false;
    std::optional<std::string> CriticalMessage;
    std::optional<std::string> URLApplicationUpdate;
    // The stored form of the version; SetVersionData() overwrites it as a whole.
    std::optional<std::string> VersionString;
    ByteData ReleaseNoteDocument;
    std::optional<std::string> ReleaseNoteDocumentName;
    // Ids without a record in the catalogue are skipped when linking, so this list can be longer
    // than OperatingSystems.
    std::optional<std::vector<std::int64_t>> OperatingSystemsIds;
    Links<OS> OperatingSystems;

    static const platform::record::FieldTable<ApplicationUpdate>& Fields();

    ApplicationUpdate() = default;
    // `OperatingSystemsIds` stays absent; an absent version stores the empty text.
    static std::shared_ptr<ApplicationUpdate> initWithApplicationUpdateId(
        std::int64_t applicationUpdateId, ProductVersionTypes productVersionType, bool isEnabled,
        bool isCritical, std::optional<std::string> criticalMessage,
        std::optional<std::string> urlApplicationUpdate, const std::shared_ptr<Version>& versionData,
        ByteData releaseNoteDocument, std::optional<std::string> releaseNoteDocumentName,
        Links<OS> operatingSystems);

    // Unknown for an integer outside the enumeration.
    ProductVersionTypes ProductVersionType() const;
    void SetProductVersionType(ProductVersionTypes type) { ProductVersionTypeInt = type.rawValue(); }
    std::shared_ptr<Version> VersionData() const { return RecordViews::VersionFromText(VersionString); }
    void SetVersionData(const std::shared_ptr<Version>& version) {
        VersionString = RecordViews::VersionToText(version);
    }
    SharedBytes ReleaseNoteDocumentBytes() const { return ReleaseNoteDocument.Get(); }
};
