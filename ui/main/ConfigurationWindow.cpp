/*
 * Keeps the list of open configuration windows and the factory that makes new ones, each a
 * function-local static built on first use. SetInstance appends to the list and Closed takes out
 * of it, while Instance and Of read it from the end, so the latest registered window wins. The
 * list has no lock; only the force-close flag is atomic.
 */
#include "ui/main/ConfigurationWindow.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/NoDestructor.h"

namespace {

std::atomic<bool> forceClose{false};
// The open windows, the newest last.
std::vector<std::shared_ptr<ConfigurationWindow>>& OpenWindows() {
    static platform::NoDestructor<std::vector<std::shared_ptr<ConfigurationWindow>>> windows;
    return *windows;
}
ConfigurationWindow::Factory& WindowFactory() {
    static platform::NoDestructor<ConfigurationWindow::Factory> factory;
    return *factory;
}

}  // namespace

bool ConfigurationWindow::isForceClose() { return forceClose.load(); }
void ConfigurationWindow::SetIsForceClose(bool value) { forceClose.store(value); }

std::shared_ptr<ConfigurationWindow> ConfigurationWindow::Instance() {
    const auto& open = OpenWindows();
    return open.empty() ? nullptr : open.back();
}

void ConfigurationWindow::SetInstance(std::shared_ptr<ConfigurationWindow> window) {
    auto& open = OpenWindows();
    if (!window) {
        open.clear();
        return;
    }
    // Taken out first so that a window is listed once: with A and B open, SetInstance(A) leaves B,
    // A.
    std::erase(open, window);
    open.push_back(std::move(window));
}

void ConfigurationWindow::Closed(const ConfigurationWindow& window) {
    // This drops the list's share of the window, which may be the last one. A window that is not
    // listed changes nothing.
    std::erase_if(OpenWindows(), [&](const auto& each) { return each.get() == &window; });
}

std::shared_ptr<ConfigurationWindow> ConfigurationWindow::Of(const std::shared_ptr<ZyrDevice>& device) {
    // A null device would otherwise match a window that has no headset yet.
    if (!device) return nullptr;
    const auto& open = OpenWindows();
    const auto found = std::find_if(open.rbegin(), open.rend(),
                                    [&](const auto& each) { return each->CurrentDevice() == device; });
    return found == open.rend() ? nullptr : *found;
}

std::shared_ptr<ConfigurationWindow> ConfigurationWindow::Create() {
    const auto& factory = WindowFactory();
    // Calling an empty std::function would throw.
    return factory ? factory() : nullptr;
}
void ConfigurationWindow::SetFactory(Factory factory) { WindowFactory() = std::move(factory); }
