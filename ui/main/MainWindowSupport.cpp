/*
 * Supplies the helpers that the main window's code shares: message texts looked up through the
 * Language singleton, message boxes built on GlobalInfo, a Debug log line and the picture of a
 * headset's model. The box functions take their body text from the caller and label their buttons
 * through MainText. DeviceIcon is the one function here that keeps state of its own, a
 * process-wide cache behind a mutex.
 */
#include "ui/main/MainWindowSupport.h"

#include <QByteArray>

#include <map>
#include <mutex>

#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "foundation/GlobalInfo.h"
#include "foundation/Logger.h"
#include "foundation/Message.h"
#include "foundation/gui/GuiHelpers.h"
#include "model/DeviceModel.h"
#include "platform/NoDestructor.h"

namespace mainwindow {

void Debug(const std::string& line) {
    if (Logger::IsEnabled(LogLevels::Debug)) Logger::Debug(line);
}

// Gives an empty result for a null device or one without a headset record, so callers need no null
// test first.
std::optional<std::int64_t> LocationOf(const std::shared_ptr<ZyrDevice>& device) {
    const auto headset = device ? device->SimpDevice() : nullptr;
    return headset ? headset->LocationId() : std::nullopt;
}

std::string MainText(MessageType type) { return Language::Instance().GetMessage(type).Main; }

std::string MainText(MessageType type, const std::string& argument) {
    return Message::Format(Language::Instance().GetMessage(type).Main, {argument});
}

std::string TitleText(MessageType type) { return Language::Instance().GetMessage(type).Title; }

std::string TitleText(MessageType type, const std::string& argument) {
    return Message::Format(Language::Instance().GetMessage(type).Title, {argument});
}

void ShowNotice(const std::string& text, const std::string& informativeText) {
    GlobalInfo::SharedInstance().ShowMessageBox(text, informativeText,
                                                std::vector<std::string>{MainText(MessageType::Yes)});
}

std::int64_t AskYesNo(const std::string& text, const std::string& informativeText) {
    return GlobalInfo::SharedInstance().ShowMessageBox(
        text, informativeText,
        std::vector<std::string>{MainText(MessageType::Yes), MainText(MessageType::No)});
}

bool AskYesNoDefaultNo(const std::string& text, const std::string& informativeText) {
    // The argument 1 is the index of the default button, counted from 0: Yes is 0, No is 1.
    return GlobalInfo::SharedInstance().AskMessageBox(
               text, informativeText,
               std::vector<std::string>{MainText(MessageType::Yes), MainText(MessageType::No)}, 1) == 1000;
}

QImage DeviceIcon(const SimpleDevice& device) {
    const auto model = device.CurrentDeviceModel();
    const auto bytes = model ? model->IconByteArray() : nullptr;
    if (!bytes || bytes->empty()) return {};
    // Keyed by the catalogue's byte block, which a relinked catalogue replaces; kept alive here so the
    // key cannot be reused by another block.
    using Images = std::map<const void*, std::pair<std::shared_ptr<const std::vector<std::uint8_t>>, QImage>>;
    static std::mutex mutex;
    static platform::NoDestructor<Images> images;
    Images& cache = *images;
    std::lock_guard guard(mutex);
    if (const auto found = cache.find(bytes.get()); found != cache.end()) return found->second.second;
    // fromRawData does not copy, so the block must stay alive through the decoding; `bytes` holds
    // it.
    const auto decoded = gui::ImageFromServiceBytes(QByteArray::fromRawData(
        reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
    // A failed decode is cached as a null image too, so the same bad block is not decoded again at
    // each call.
    QImage image = decoded ? gui::ChangeWhiteColorTransparent(*decoded) : QImage();
    // The 33rd distinct icon empties the whole cache first. Images already returned stay valid,
    // since QImage shares its pixels by reference count.
    if (cache.size() >= 32) cache.clear();
    cache.emplace(bytes.get(), std::make_pair(bytes, image));
    return image;
}

}  // namespace mainwindow
