#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/record/Record.h"

// A version as the service and the headsets write it ("2.1.5", "1.0b"). Components split at "." and
// compare by the number their digits make, then by their letters; the whole text "x" (either case) is a
// wildcard. Records hold versions as shared, never-changed objects; an absent `Version` and one with an
// absent or empty text count alike as empty in every comparison.
class Version : public platform::record::Record<Version> {
  public:
    std::optional<std::string> StringVersion;

    static const platform::record::FieldTable<Version>& Fields();

    Version() = default;
    explicit Version(std::optional<std::string> text) : StringVersion(std::move(text)) {}
    static std::shared_ptr<Version> initWithVersion(std::optional<std::string> text);

    // "" for an empty version, else the text.
    std::string ToString() const;
    bool IsNullOrEmpty() const;
    static bool IsNullOrEmpty(const std::shared_ptr<Version>& version);
    static bool IsNull(const std::shared_ptr<Version>& version);
    // A non-empty version whose whole text is "x" or "X".
    bool IsWildcard() const;

    // Whether `published` is newer than `current`. Components the published version has beyond the
    // current one's are not looked at; a current version that has more components than the published
    // one, equal in all they share, is not older either.
    static bool IsVersionUpdated(const std::shared_ptr<Version>& current,
                                 const std::shared_ptr<Version>& published);
    static bool IsVersionUpdated(const std::optional<std::string>& current,
                                 const std::optional<std::string>& published);

    // Ordered comparisons of `first` with `second`. A wildcard second operand satisfies all four for a
    // first operand that is not a wildcard; a wildcard first operand satisfies none against a non-empty
    // second operand that is not one.
    static bool IsLess(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second);
    static bool IsLessOrEqual(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second);
    static bool IsGreater(const std::shared_ptr<Version>& first, const std::shared_ptr<Version>& second);
    static bool IsGreaterOrEqual(const std::shared_ptr<Version>& first,
                                 const std::shared_ptr<Version>& second);

    // Neither is greater than the other; two absent objects are equal, one absent object is not.
    static bool IsVersionsEqual(const std::shared_ptr<Version>& first,
                                const std::shared_ptr<Version>& svPublished);
    // Texts are wrapped first, so absent and empty texts are equal here.
    static bool IsVersionsEqual(const std::optional<std::string>& first,
                                const std::optional<std::string>& published);

    // The same rules on plain objects, for callers that hold a version by value.
    static bool IsVersionUpdated(const Version* current, const Version* published);
    static bool IsLess(const Version* first, const Version* second);
    static bool IsLessOrEqual(const Version* first, const Version* second);
    static bool IsGreater(const Version* first, const Version* second);
    static bool IsGreaterOrEqual(const Version* first, const Version* second);
};
