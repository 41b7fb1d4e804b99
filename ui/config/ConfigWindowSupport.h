#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Message.h"

class QString;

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

}  // namespace configwindow
