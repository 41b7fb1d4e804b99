/*
 * Declares a release description that stands on its own, outside the links of a catalogue. It
 * keeps the edition as a number and the version as text, as ApplicationUpdate does, and converts
 * both in its accessors. It is a separate record type with its own field table, so a change to the
 * fields of one type does not carry over to the other.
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

// The description of one release of the application; also the answer of the last-update query. It
// has no identifier lists: it is never linked.
class ApplicationUpdateInfo final : public platform::record::Record<ApplicationUpdateInfo> {
  public:
    std::int64_t ApplicationUpdateId = 0;
    // The default 0 and other numbers are interpreted by ProductVersionType(), not here.
    std::int64_t ProductVersionTypeInt = 0;
    bool IsEnabled = false;
    bool IsCritical = false;
    std::optional<std::string> CriticalMessage;
    std::optional<std::string> URLApplicationUpdate;
    std::optional<std::string> VersionString;
    ByteData ReleaseNoteDocument;
    std::optional<std::string> ReleaseNoteDocumentName;
    // Missing from Fields(), so the links are not part of the stored record.
    Links<OS> OperatingSystems;  // in memory only

    static const platform::record::FieldTable<ApplicationUpdateInfo>& Fields();

    ApplicationUpdateInfo() = default;
    static std::shared_ptr<ApplicationUpdateInfo> initWithApplicationUpdateId(
        std::int64_t applicationUpdateId, ProductVersionTypes productVersionType, bool isEnabled,
        bool isCritical, std::optional<std::string> criticalMessage,
        std::optional<std::string> urlApplicationUpdate, const std::shared_ptr<Version>& versionData,
        ByteData releaseNoteDocument, std::optional<std::string> releaseNoteDocumentName,
        Links<OS> operatingSystems);

    // Unknown for an integer outside the enumeration.
    ProductVersionTypes ProductVersionType() const;
    void SetProductVersionType(ProductVersionTypes type) { ProductVersionTypeInt = type.rawValue(); }
    // Derived from VersionString at each call; to change the version, pass the new one to
    // SetVersionData().
    std::shared_ptr<Version> VersionData() const { return RecordViews::VersionFromText(VersionString); }
    // An absent version is stored as the empty text.
    void SetVersionData(const std::shared_ptr<Version>& version) {
        VersionString = RecordViews::VersionToText(version);
    }
    SharedBytes ReleaseNoteDocumentBytes() const { return ReleaseNoteDocument.Get(); }
};
