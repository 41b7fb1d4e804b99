#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Message.h"
#include "model/DeviceOption.h"

class QString;
class TalvoButton;

// Small helpers the configuration window's files share.
namespace configwindow {

// Writes a Debug line only when Debug lines are written (the texts are built only then).
void Debug(const std::string& line);

// The texts of a user message, the format's placeholders filled with `arguments` in order.
std::string MainText(MessageType type, const std::vector<std::string>& arguments = {});
std::string TitleText(MessageType type, const std::vector<std::string>& arguments = {});

// The text of an interface element of the window in the user's language: the window's string table
// ("ConfigureWindow.strings") under `key`, else `fallback`.
QString WindowText(const std::string& key, const QString& fallback);

// Names compare as optional texts: two absent names are equal, an absent and a present one are not.
bool SameName(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A device option's state or value sub-options, as its row offers them and as the headset has them.
enum class SubOptionKind { State, Value };
DeviceOption::SubOptions SubOptions(const DeviceOption& option, SubOptionKind kind);
std::int64_t ChosenIndex(const DeviceOption& option, SubOptionKind kind);
// The sub-option chosen in the row; none for -1, no list or an index outside it.
std::shared_ptr<DeviceSubOption> Chosen(const DeviceOption& option, SubOptionKind kind);
const std::shared_ptr<DeviceSubOption>& OnHeadset(const DeviceOption& option, SubOptionKind kind);
// The position of the sub-option of that name in the option's list of the kind; -1 when it has none.
std::int64_t IndexOf(const DeviceOption& option, SubOptionKind kind, const std::optional<std::string>& name);
// The chosen sub-option when the headset has none or another one (by name); none otherwise.
std::shared_ptr<DeviceSubOption> ChangedSubOption(const DeviceOption& option, SubOptionKind kind);

// Whether the headset, with `current` as its button choice, needs the row's choice: another choice, or
// the same one with another text.
bool ButtonNeedsWriting(const TalvoButton& row, const std::shared_ptr<TalvoButton>& current);

}  // namespace configwindow
