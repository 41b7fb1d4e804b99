/*
 * Runs the start-up window from creation to its timed close. ShowSplashScreen arms the timer and
 * shows the window; the timer's callback then closes it and empties the slot behind Instance and
 * SetInstance. Showing does not fill that slot, so the code that shows a splash has to call
 * SetInstance itself.
 */
#include "ui/dialogs/SplashScreen.h"

#include <QWidget>

#include "foundation/GlobalInfo.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "ui/dialogs/GuiThread.h"
#include "ui_SplashScreen.h"

namespace {
std::shared_ptr<SplashScreen>& OnScreen() {
    // Allocated once and not freed, so no static destructor tears down a splash during exit.
    static auto* splash = new std::shared_ptr<SplashScreen>();
    return *splash;
}
}  // namespace

std::shared_ptr<SplashScreen> SplashScreen::Create() {
    return std::shared_ptr<SplashScreen>(new SplashScreen());
}

std::shared_ptr<SplashScreen> SplashScreen::Instance() { return OnScreen(); }

void SplashScreen::SetInstance(std::shared_ptr<SplashScreen> splash) { OnScreen() = std::move(splash); }

SplashScreen::SplashScreen() : ui_(std::make_unique<Ui::SplashScreen>()) {}

SplashScreen::~SplashScreen() = default;

void SplashScreen::LoadInterface(QWidget& window) {
    gui::AssertGuiThread("SplashScreen::LoadInterface");
    ui_->setupUi(&window);
    // Above all other windows and without a frame, as a start-up screen is.
    window.setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    GlobalInfo& info = GlobalInfo::SharedInstance();
    const auto version = info.ProductVersion();
    ui_->ProductNameLabel->setText(QString::fromStdString(info.ProductName().value_or("")));
    // A missing version leaves the text after "Version " empty.
    ui_->VersionLabel->setText(
        QWidget::tr("Version %1").arg(QString::fromStdString(version ? version->ToString() : std::string())));
}

void SplashScreen::ShowSplashScreen() {
    gui::AssertGuiThread("SplashScreen::ShowSplashScreen");
    // The callback captures a bare this, since a shared_ptr held by its own timer would keep the
    // splash alive.
    CloseTimer = std::make_unique<platform::Timer>(platform::RunLoop::Main(), platform::Seconds(kShowSeconds),
                                                   false, [this] { CloseTimer_Elapsed(); });
    CloseTimer->Start();
    ShowWindow();
}

void SplashScreen::CloseTimer_Elapsed() {
    gui::AssertGuiThread("SplashScreen::CloseTimer_Elapsed");
    // Instance may hold the last reference: keep this splash alive to the end of the call.
    auto self = shared_from_this();
    // From here on IsCloseTimerArmed returns false.
    CloseTimer.reset();
    CloseWindow();
    SetInstance(nullptr);
}
