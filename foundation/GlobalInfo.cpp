#include "foundation/GlobalInfo.h"

#include "foundation/Logger.h"
#include "foundation/StringCipher.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/UserDefaults.h"

namespace {

constexpr char kStringCipherPassPhraseKey[] = "StringCipherPassPhrase";
constexpr char kDefaultStringCipherPassPhrase[] = "qomatel";
constexpr char kDefaultProductName[] = "Corvane Updater";

platform::store::UserDefaults& Defaults() {
    return platform::store::UserDefaults::Standard();
}

}  // namespace

GlobalInfo& GlobalInfo::SharedInstance() {
    static auto* instance = new GlobalInfo();
    return *instance;
}

// --- Hooks

std::shared_ptr<UserAnnouncer> GlobalInfo::appDelegate() const {
    std::lock_guard guard(hooksMutex_);
    return appDelegate_;
}

void GlobalInfo::SetAppDelegate(std::shared_ptr<UserAnnouncer> announcer) {
    std::lock_guard guard(hooksMutex_);
    appDelegate_ = std::move(announcer);
}

std::shared_ptr<AvailableUpdateServices> GlobalInfo::UpdateServices() const {
    std::lock_guard guard(hooksMutex_);
    return updateServices_;
}

void GlobalInfo::SetUpdateServices(std::shared_ptr<AvailableUpdateServices> services) {
    std::lock_guard guard(hooksMutex_);
    updateServices_ = std::move(services);
}

std::shared_ptr<DefaultBrowserSource> GlobalInfo::BrowserSource() const {
    std::lock_guard guard(hooksMutex_);
    return browserSource_;
}

void GlobalInfo::SetBrowserSource(std::shared_ptr<DefaultBrowserSource> source) {
    std::lock_guard guard(hooksMutex_);
    browserSource_ = std::move(source);
}

// --- Announcements

void GlobalInfo::ShowToolTipMessage(const std::string& text) {
    TraceScope trace("GlobalInfo", "ShowToolTipMessage");
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("GlobalInfo ShowToolTipMessage(): Show tooltip: " + text);
    if (auto announcer = appDelegate()) {
        announcer->ShowNotification(text);
    } else {
        Logger::Warn("GlobalInfo ShowToolTipMessage(): no presenter, tooltip dropped");
    }
}

void GlobalInfo::RefreshNotifyMenu() {
    if (auto announcer = appDelegate())
        announcer->RefreshNotifyMenu();
}

std::int64_t GlobalInfo::ShowMessageBox(const std::optional<std::string>& messageText,
                                        const std::optional<std::string>& informativeText,
                                        const std::optional<std::vector<std::string>>& buttons) {
    // The entry and exit lines are the ones this box has always written.
    Logger::Trace("ViewController ShowMessageBox(): Entering..");
    std::int64_t result = 1000;
    if (buttons && messageText) {
        if (Logger::IsEnabled(LogLevels::Debug))
            Logger::Debug("ViewController ShowMessageBox(): messageText = " + *messageText);
        std::optional<std::string> informative;
        if (informativeText && !informativeText->empty()) {
            if (Logger::IsEnabled(LogLevels::Debug))
                Logger::Debug("ViewController ShowMessageBox(): informativeText = " + *informativeText);
            informative = informativeText;
        }
        if (auto announcer = appDelegate()) {
            std::size_t pressed = 0;
            auto run = [&] { pressed = announcer->RunMessageBox(*messageText, informative, *buttons); };
            if (platform::RunLoop::IsMainThread()) {
                run();
            } else {
                platform::MainQueue().Sync(run);
            }
            result = 1000 + static_cast<std::int64_t>(pressed);
        } else {
            Logger::Warn("ViewController ShowMessageBox(): no presenter, nothing shown");
        }
    }
    if (Logger::IsEnabled(LogLevels::Debug))
        Logger::Debug("ViewController ShowMessageBox(): return " + std::to_string(result));
    Logger::Trace("ViewController ShowMessageBox(): Exiting..");
    return result;
}

// --- Available updates, as text

std::optional<std::string> GlobalInfo::AvailableUpdatesText() const {
    return Defaults().String("AvailableUpdates");
}

void GlobalInfo::SetAvailableUpdatesText(const std::string& text) {
    Defaults().Set("AvailableUpdates", text);
}

void GlobalInfo::ModifyAvailableUpdatesText(
    const std::function<std::optional<std::string>(const std::optional<std::string>& stored)>& change) {
    std::lock_guard guard(mutex_);
    if (auto changed = change(AvailableUpdatesText()))
        SetAvailableUpdatesText(*changed);
}

// --- Settings

std::optional<std::string> GlobalInfo::ProductName() const {
    if (!Defaults().Object("ProductName"))
        return std::string(kDefaultProductName);
    return Defaults().String("ProductName");
}

void GlobalInfo::SetProductName(const std::optional<std::string>& value) {
    Defaults().Set("ProductName", value.value_or(std::string()));
}

std::string GlobalInfo::EncryptString(const std::string& text) const {
    return StringCipher::Encrypt(text, StringCipherPassPhrase());
}

std::string GlobalInfo::DecryptString(const std::string& text) const {
    return StringCipher::Decrypt(text, StringCipherPassPhrase());
}

std::string GlobalInfo::StringCipherPassPhrase() const {
    auto stored = Defaults().String(kStringCipherPassPhraseKey);
    return stored && !stored->empty() ? *stored : std::string(kDefaultStringCipherPassPhrase);
}

void GlobalInfo::SetStringCipherPassPhrase(const std::string& passPhrase) {
    Defaults().Set(kStringCipherPassPhraseKey, passPhrase);
}
