#pragma once

#include <QImage>

#include <memory>
#include <optional>
#include <string>

class ZyrDevice;

// One row of the main window's device table: what the row shows (name, current and latest firmware
// version, picture), which commands the window offers for its headset, and the listed headset itself.
// A row says nothing when a field changes; the window reloads the table. Main thread only.
class HeadsetTableItem {
  public:
    // The text shown while a version cannot be determined.
    static constexpr const char* kNotAvailable = "N/A";

    // A placeholder row: "Zyr Headset", no device, IsFake.
    HeadsetTableItem();
    static std::shared_ptr<HeadsetTableItem> initWithName(
        std::optional<std::string> name, std::optional<std::string> version,
        std::optional<std::string> lastVersion, QImage image, std::optional<std::string> devId,
        bool canUpgrade, bool canConfig, bool canCheckCurrent, bool canCheckLast, bool canViewNote,
        bool isHiddenViewNote, bool isShowMessage, std::shared_ptr<ZyrDevice> device);

    std::optional<std::string> Name = std::string("Zyr Headset");
    std::optional<std::string> Version = std::string();
    // Version is the one an update just wrote into a headset that does not report its version: a
    // refresh keeps it rather than "N/A".
    bool IsVersionFromUpdate = false;
    QImage Image;
    std::optional<std::string> Id = std::string();
    bool CanStartUpgrade = true;
    bool CanStartConfig = true;
    bool CanCheckCurrentVersion = true;
    bool CanCheckLastVersion = true;
    bool IsCheckLastVersionHidden = true;
    bool CanViewNote = false;
    bool IsHiddenViewNote = true;
    bool IsShowMessage = false;
    std::shared_ptr<ZyrDevice> Device;
    bool IsFake = true;

    // Setting it also decides CanViewNote: true for a text that is neither empty nor "N/A".
    const std::optional<std::string>& LatestVersion() const { return _LatestVersion; }
    void SetLatestVersion(std::optional<std::string> value);

  private:
    std::optional<std::string> _LatestVersion = std::string();
};
