/*
 * Keeps a firmware's descriptive data as plain fields and its images and message documents as
 * ByteData. Version and interval lists are stored as text and converted by the accessors on each
 * call, so the text is the single source for them. Code should test a firmware with IsFirmwareNull
 * before it relies on the images, since these may arrive after the record itself.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/VersionInterval.h"
#include "model/ExternalFlashFirmware.h"
#include "model/RecordFields.h"

// A forward declaration is enough because the class appears here only as the element type of
// Links. Code that looks into a linked configuration must include its header.
class CoreConfiguration;

// A headset firmware: version, the headset versions it applies to, the two-step intervals, its images
// (stored later by the firmware download, while other threads read the record) and message documents.
class Firmware final : public platform::record::Record<Firmware> {
  public:
    using Intervals = std::optional<std::vector<std::shared_ptr<VersionInterval>>>;

    std::int64_t FirmwareId = 0;
    std::optional<std::string> Name;
    // Also acts as a switch: when it is filled, IsFirmwareNull demands an erase image as well as
    // the DFU image.
    std::optional<std::string> EraseName;
    bool IsEnabled = false;
    std::optional<std::string> URLReleaseNote;
    // Links to separate records rather than data of this one; the field table does not contain it.
    Links<ExternalFlashFirmware> ExternalFlashFirmwareData;
    ByteData DFUFile;
    ByteData EraseFile;
    std::optional<std::string> VersionString;
    std::optional<std::string> VersionIntervalsString;
    std::optional<std::string> TwoStepIntervalsString;
    std::optional<std::string> FirmwareFilePath;
    std::optional<std::string> EraseFilePath;
    // The ids are part of the field table, the links below are not. Setting one does not update
    // the other.
    std::optional<std::vector<std::int64_t>> CoreConfigurationsIds;
    Links<CoreConfiguration> CoreConfigurations;
    std::optional<std::string> NameMessageHelpDocumentConnect;
    std::optional<std::string> NameMessageHelpDocumentAfterUpdate;
    ByteData MessageHelpDocumentConnect;
    ByteData MessageHelpDocumentAfterUpdate;
    std::optional<std::string> MessageVersionIntervalsString;

    static const platform::record::FieldTable<Firmware>& Fields();

    // Hands out the image through SharedBytes, so readers need not touch the ByteData member that
    // a download may be storing to.
    SharedBytes DFUFileBytes() const { return DFUFile.Get(); }
    // Size and bytes come from two separate calls, and a download may store the image in between.
    // Code that needs both to agree should take the bytes once and measure those.
    std::int64_t DFUFileSize() const { return DFUFile.Size(); }
    SharedBytes EraseFileBytes() const { return EraseFile.Get(); }
    std::int64_t EraseFileSize() const { return EraseFile.Size(); }
    // Builds the version from the text at each call, so changing the returned object does not
    // change the firmware; use SetVersionData for that.
    std::shared_ptr<Version> VersionData() const { return RecordViews::VersionFromText(VersionString); }
    void SetVersionData(const std::shared_ptr<Version>& version) {
        VersionString = RecordViews::VersionToText(version);
    }
    Intervals VersionIntervals() const {
        return RecordViews::RecordList<VersionInterval>(VersionIntervalsString);
    }
    void SetVersionIntervals(const Intervals& list) {
        VersionIntervalsString = RecordViews::RecordListText(list);
    }
    // Independent of VersionIntervals, with its own text field; setting one list leaves the other
    // alone.
    Intervals TwoStepIntervals() const {
        return RecordViews::RecordList<VersionInterval>(TwoStepIntervalsString);
    }
    void SetTwoStepIntervals(const Intervals& list) {
        TwoStepIntervalsString = RecordViews::RecordListText(list);
    }
    SharedBytes MessageHelpDocumentConnectBytes() const { return MessageHelpDocumentConnect.Get(); }
    SharedBytes MessageHelpDocumentAfterUpdateBytes() const { return MessageHelpDocumentAfterUpdate.Get(); }
    Intervals MessageVersionIntervals() const {
        return RecordViews::RecordList<VersionInterval>(MessageVersionIntervalsString);
    }
    void SetMessageVersionIntervals(const Intervals& list) {
        MessageVersionIntervalsString = RecordViews::RecordListText(list);
    }

    // True when the firmware cannot be used for an update: absent, without a DFU image, or naming an
    // erase image it does not have. Present but empty images count as present.
    static bool IsFirmwareNull(const Firmware* firmware);
    // Lets callers pass a shared pointer directly; an empty one becomes a null pointer and so
    // gives true.
    static bool IsFirmwareNull(const std::shared_ptr<Firmware>& firmware) {
        return IsFirmwareNull(firmware.get());
    }
};
