/*
 * Compares the user's choices in the window with what the headset has, so that only differences
 * need writing. For a device option, the selected index leads through the list of its kind to a
 * sub-option, whose name is set against that of the headset's own. Button choices compare by id
 * first and by text after that. The functions keep no state here and take the records as const.
 */
#include "ui/config/ConfigWindowSupport.h"

#include <QString>

#include "foundation/Logger.h"
#include "model/DeviceSubOption.h"
#include "model/TalvoButton.h"
#include "platform/store/Localization.h"

namespace configwindow {

void Debug(const std::string& line) {
    if (Logger::IsEnabled(LogLevels::Debug)) Logger::Debug(line);
}

std::string MainText(MessageType type, const std::vector<std::string>& arguments) {
    return Message::Format(Language::Instance().GetMessage(type).Main, arguments);
}

std::string TitleText(MessageType type, const std::vector<std::string>& arguments) {
    return Message::Format(Language::Instance().GetMessage(type).Title, arguments);
}

QString WindowText(const std::string& key, const QString& fallback) {
    // A result equal to the key counts as a missing entry, so a translation spelled exactly like
    // its key gives the fallback too.
    const std::string text = platform::store::LocalizedString(key, "ConfigureWindow");
    return text == key ? fallback : QString::fromStdString(text);
}

bool SameName(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

DeviceOption::SubOptions SubOptions(const DeviceOption& option, SubOptionKind kind) {
    return kind == SubOptionKind::State ? option.StateSubOptions() : option.ValueSubOptions();
}

std::int64_t ChosenIndex(const DeviceOption& option, SubOptionKind kind) {
    return kind == SubOptionKind::State ? option.StateSubOptionSelectedIndex
                                        : option.ValueSubOptionSelectedIndex;
}

std::shared_ptr<DeviceSubOption> Chosen(const DeviceOption& option, SubOptionKind kind) {
    const auto list = SubOptions(option, kind);
    const std::int64_t index = ChosenIndex(option, kind);
    // The range is checked on the signed index, since -1 cast to size_t would become a huge
    // position. With three entries, 0 to 2 pass and 3 gives null.
    if (!list || index < 0 || index >= static_cast<std::int64_t>(list->size())) return nullptr;
    return (*list)[static_cast<std::size_t>(index)];
}

const std::shared_ptr<DeviceSubOption>& OnHeadset(const DeviceOption& option, SubOptionKind kind) {
    return kind == SubOptionKind::State ? option.StateSubOptionSelected : option.ValueSubOptionSelected;
}

std::int64_t IndexOf(const DeviceOption& option, SubOptionKind kind, const std::optional<std::string>& name) {
    const auto list = SubOptions(option, kind);
    if (!list) return -1;
    // Null entries are skipped, and the first match wins when a name occurs twice.
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i] && SameName((*list)[i]->Name, name)) return static_cast<std::int64_t>(i);
    return -1;
}

std::shared_ptr<DeviceSubOption> ChangedSubOption(const DeviceOption& option, SubOptionKind kind) {
    auto chosen = Chosen(option, kind);
    const auto& current = OnHeadset(option, kind);
    // No choice in the row means no change, even when the headset has a sub-option.
    if (!chosen || (current && SameName(current->Name, chosen->Name))) return nullptr;
    return chosen;
}

bool ButtonNeedsWriting(const TalvoButton& row, const std::shared_ptr<TalvoButton>& current) {
    if (!current || row.TalvoButtonId != current->TalvoButtonId) return true;
    // Texts count only when the headset's choice supports one and both sides hold one; an absent
    // text in the row never asks for a write.
    return current->IsSupportsTextField && current->TextField && row.TextField &&
           *current->TextField != *row.TextField;
}

}  // namespace configwindow
