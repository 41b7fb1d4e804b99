#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/RecordFields.h"

class DeviceSettings;
class TalvoButtonChinese;

// A choice for the headset's programmable button, with the state a configuration window keeps for it
// while the user edits a headset. The catalogue's choices are shared by every headset of a model: a
// window keeps that state on copies of its own (DeviceSettings::OfferedTalvoButtons). The keys keep the
// service's spelling (`NameVisiable`, `DescriptionVisiable`, `_IsSelected`).
class TalvoButton final : public platform::record::Record<TalvoButton> {
  public:
    std::int64_t TalvoButtonId = 0;
    std::optional<std::string> Name;
    std::optional<std::string> NameVisiable;
    std::optional<std::string> Description;
    bool IsSupportsTextField = false;
    bool IsDefault = false;
    std::optional<std::string> DescriptionVisiable;
    ByteData IconBytes;
    std::optional<std::string> IconFileName;
    std::optional<std::string> TextField;
    bool IsSelectedStorage = false;  // key "_IsSelected"
    bool IsEnabled = false;
    bool IsOnlyNumbersTextField = false;
    bool IsTextFieldEnabled = false;
    std::optional<std::vector<std::int64_t>> DeviceSettingsIds;
    Links<DeviceSettings> DeviceSettingsData;
    Links<TalvoButtonChinese> TalvoButtonChineseData;

    static const platform::record::FieldTable<TalvoButton>& Fields();

    TalvoButton() = default;
    static std::shared_ptr<TalvoButton> initWithTalvoButtonId(std::int64_t talvoButtonId,
                                                              std::optional<std::string> name,
                                                              std::optional<std::string> description,
                                                              bool isSupportsTextField, bool isDefault,
                                                              ByteData iconBytes,
                                                              std::optional<std::string> iconFileName);

    // The icon file's bytes, absent without an icon; the window decodes the image.
    SharedBytes IconByteArray() const { return IconBytes.Get(); }

    bool IsSelected() const { return IsSelectedStorage; }
    // Selecting a choice tells the configuration window whose row it is, which clears the window's
    // other choices; clearing only stores.
    void SetIsSelected(bool selected);

    bool IsTextFieldHidden() const { return !IsSupportsTextField; }

    // The configuration windows' handler of a newly selected choice; an empty function while no window
    // was opened. Called on the selecting thread, outside any lock of the model.
    using SelectionObserver = std::function<void(const TalvoButton&)>;
    static void SetSelectionObserver(SelectionObserver observer);
};
