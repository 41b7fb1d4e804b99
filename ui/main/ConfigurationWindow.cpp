#include "ui/main/ConfigurationWindow.h"

#include <atomic>

namespace {

std::atomic<bool> forceClose{false};
std::shared_ptr<ConfigurationWindow>& OpenWindow() {
    static std::shared_ptr<ConfigurationWindow> window;
    return window;
}
ConfigurationWindow::Factory& WindowFactory() {
    static ConfigurationWindow::Factory factory;
    return factory;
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
