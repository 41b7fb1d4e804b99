#include "ui/main/ConfigurationWindow.h"

#include <atomic>

#include "platform/NoDestructor.h"

namespace {

std::atomic<bool> forceClose{false};
std::shared_ptr<ConfigurationWindow>& OpenWindow() {
    static platform::NoDestructor<std::shared_ptr<ConfigurationWindow>> window;
    return *window;
}
ConfigurationWindow::Factory& WindowFactory() {
    static platform::NoDestructor<ConfigurationWindow::Factory> factory;
    return *factory;
}

}  // namespace

bool ConfigurationWindow::isForceClose() { return forceClose.load(); }
void ConfigurationWindow::SetIsForceClose(bool value) { forceClose.store(value); }

std::shared_ptr<ConfigurationWindow> ConfigurationWindow::Instance() { return OpenWindow(); }
void ConfigurationWindow::SetInstance(std::shared_ptr<ConfigurationWindow> window) {
    OpenWindow() = std::move(window);
}

std::shared_ptr<ConfigurationWindow> ConfigurationWindow::Create() {
    const auto& factory = WindowFactory();
    return factory ? factory() : nullptr;
}
void ConfigurationWindow::SetFactory(Factory factory) { WindowFactory() = std::move(factory); }
