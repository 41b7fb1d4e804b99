#include "ui/config/ConfigWindowSupport.h"

#include <QString>

#include "foundation/Logger.h"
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
    const std::string text = platform::store::LocalizedString(key, "ConfigureWindow");
    return text == key ? fallback : QString::fromStdString(text);
}

bool SameName(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace configwindow
