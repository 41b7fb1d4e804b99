/*
 * Builds the table's rows and keeps CanViewNote in step with the latest version: the constructor
 * and initWithName both go through SetLatestVersion, which stores the text and derives the flag
 * from it.
 */
#include "ui/main/HeadsetTableItem.h"

#include "device/ZyrDevice.h"

HeadsetTableItem::HeadsetTableItem() { SetLatestVersion(std::string()); }

std::shared_ptr<HeadsetTableItem> HeadsetTableItem::initWithName(
    std::optional<std::string> name, std::optional<std::string> version,
    std::optional<std::string> lastVersion, QImage image, std::optional<std::string> devId, bool canUpgrade,
    bool canConfig, bool canCheckCurrent, bool canCheckLast, bool canViewNote, bool isHiddenViewNote,
    bool isShowMessage, std::shared_ptr<ZyrDevice> device) {
    // Starts as a placeholder; the lines below replace its fields except IsVersionFromUpdate,
    // which stays false.
    auto row = std::make_shared<HeadsetTableItem>();
    row->Name = std::move(name);
    row->Version = std::move(version);
    row->Image = std::move(image);
    row->Id = std::move(devId);
    row->CanStartUpgrade = canUpgrade;
    row->CanStartConfig = canConfig;
    row->CanCheckCurrentVersion = canCheckCurrent;
    row->CanCheckLastVersion = canCheckLast;
    row->CanViewNote = canViewNote;
    row->IsHiddenViewNote = isHiddenViewNote;
    row->IsShowMessage = isShowMessage;
    row->Device = std::move(device);
    row->IsCheckLastVersionHidden = true;
    row->IsFake = false;
    // The latest version decides CanViewNote; the value given for it does not last.
    row->SetLatestVersion(std::move(lastVersion));
    return row;
}

void HeadsetTableItem::SetLatestVersion(std::optional<std::string> value) {
    _LatestVersion = std::move(value);
    // The optional is tested before it is read. "1.2" gives true; no value, an empty text and
    // "N/A" give false.
    CanViewNote = _LatestVersion && !_LatestVersion->empty() && *_LatestVersion != kNotAvailable;
}
