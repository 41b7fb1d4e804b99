#pragma once

#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class SimpleDevice;
class ZyrDevice;
enum class MessageType : std::uint8_t;

// Small helpers the main window's files share.
namespace mainwindow {

// A Debug line; the text is built only when Debug lines are written.
void Debug(const std::string& line);
inline const char* BoolText(bool value) { return value ? "true" : "false"; }

// A headset's identity across its re-enumerations: the location id of its USB record.
std::optional<std::int64_t> LocationOf(const std::shared_ptr<ZyrDevice>& device);

// The Main text of a message, its placeholders filled with `arguments` in order.
std::string MainText(MessageType type);
std::string MainText(MessageType type, const std::string& argument);
std::string TitleText(MessageType type);
std::string TitleText(MessageType type, const std::string& argument);
// A message box with one button, labelled with the Main text of Yes; the answer is not used.
void ShowNotice(const std::string& text, const std::string& informativeText);
// A question with the buttons Yes and No: 1000 for Yes.
std::int64_t AskYesNo(const std::string& text, const std::string& informativeText);
// The same with No as the default: true only when the user pressed Yes.
bool AskYesNoDefaultNo(const std::string& text, const std::string& informativeText);

// The picture of the headset's device model, decoded from the service's icon bytes with its white
// background made transparent; a null image without a model or icon. Decoded once per icon.
QImage DeviceIcon(const SimpleDevice& device);

}  // namespace mainwindow
