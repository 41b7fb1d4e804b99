// Where the application's own banner shows while other windows of the application are open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

#include "app/InAppBanner.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/support/TestEnvironment.h"

using namespace std::chrono_literals;

namespace {

QRect BannerScreenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// A message as the device core opens one: a dialog with its text and, at its foot, its OK button.
class MessageWindow {
  public:
    explicit MessageWindow(const QRect& frame) : window_(nullptr, Qt::Dialog) {
        auto* layout = new QVBoxLayout(&window_);
        layout->addWidget(new QLabel("Charge the headset before you update it.", &window_));
        ok_ = new QPushButton("OK", &window_);
        layout->addWidget(ok_);
        window_.setGeometry(frame);
    }
    QWidget& window() { return window_; }
    QRect OkButton() const { return QRect(ok_->mapToGlobal(QPoint(0, 0)), ok_->size()); }

  private:
    QWidget window_;
    QPushButton* ok_ = nullptr;
};

class InAppBannerTest : public testsupport::CorvaneTest {
  protected:
    void SetUp() override {
        CorvaneTest::SetUp();
        // The main window: a form at its top, a free band at its foot the banner may take.
        auto* form = new QWidget;
        auto* layout = new QVBoxLayout(form);
        content_ = new QLabel("Kestrel 52    firmware 1.2");
        content_->setFixedHeight(120);
        layout->addWidget(content_);
        layout->addStretch();
        main_.setCentralWidget(form);
        main_.setGeometry(QRect(BannerScreenArea().topLeft() + QPoint(40, 40), QSize(520, 320)));
        main_.show();
        banner_ = std::make_unique<InAppBanner>([] {});
    }
    void TearDown() override {
        banner_.reset();
        main_.hide();
        CorvaneTest::TearDown();
    }
    void Show() { banner_->ShowBanner(Banner{"Corvane Updater", "Firmware 1.3 is available."}, &main_); }
    QRect BannerFrame() const { return banner_->frameGeometry(); }
    QRect Content() const { return QRect(content_->mapToGlobal(QPoint(0, 0)), content_->size()); }
    // Where the banner shows with no other window open: the band at the main window's foot.
    QRect BandPlace() {
        Show();
        const QRect band = BannerFrame();
        banner_->hide();
        return band;
    }
    void SixSecondsLater() {
        Clock().Advance(6s);
        platform::RunLoop::Main().RunPending();
    }

    QMainWindow main_;
    QLabel* content_ = nullptr;
    std::unique_ptr<InAppBanner> banner_;
};

TEST_F(InAppBannerTest, TheBannerTakesAPlaceWhereNoOtherWindowOfTheApplicationIs) {
    const QRect band = BandPlace();
    ASSERT_TRUE(main_.frameGeometry().contains(band));
    ASSERT_FALSE(band.intersects(Content()));
    struct Case {
        const char* what;
        bool bannerFirst;  // the window opens, or moves, onto a banner already shown
        bool moved;
    };
    const Case cases[] = {
        {"a message open over the band before the banner", false, false},
        {"a message opening onto the banner", true, false},
        {"a message moved onto the banner", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Its OK button lies exactly where the banner would.
        const QRect over(QPoint(band.left() - 40, band.center().y() - 170), QSize(band.width() + 80, 200));
        MessageWindow message(c.moved ? over.translated(0, -220) : over);
        if (c.bannerFirst) {
            Show();
            ASSERT_EQ(BannerFrame(), band);
        }
        message.window().show();
        if (c.moved) {
            ASSERT_FALSE(BannerFrame().intersects(message.window().frameGeometry()));
            message.window().move(over.topLeft());
        }
        if (!c.bannerFirst) Show();
        QCoreApplication::processEvents();
        ASSERT_TRUE(message.OkButton().intersects(band)) << "the case puts the button under the band";

        ASSERT_TRUE(banner_->isVisible());
        EXPECT_FALSE(BannerFrame().intersects(message.window().frameGeometry()));
        EXPECT_FALSE(BannerFrame().intersects(message.OkButton()));
        EXPECT_FALSE(BannerFrame().intersects(Content())) << "nor the main window's contents";
        EXPECT_FALSE(BannerFrame().intersects(main_.frameGeometry()))
            << "outside the band, off the main window";
        EXPECT_TRUE(BannerScreenArea().contains(BannerFrame()));

        // The message gone, the banner is back in its band for the rest of its 6 s.
        message.window().hide();
        EXPECT_EQ(BannerFrame(), band);
        SixSecondsLater();
        EXPECT_FALSE(banner_->isVisible());
    }
}

TEST_F(InAppBannerTest, WithNoFreePlaceTheBannerWaitsAndShowsForItsSixSecondsOnceAPlaceFrees) {
    const QRect band = BandPlace();
    // A window over the whole screen, the main window included.
    QWidget wide(nullptr, Qt::Dialog);
    wide.setGeometry(BannerScreenArea());
    wide.show();
    Show();
    EXPECT_FALSE(banner_->isVisible()) << "nowhere to show without covering a window";
    SixSecondsLater();
    EXPECT_FALSE(banner_->isVisible());

    wide.hide();
    ASSERT_TRUE(banner_->isVisible()) << "shown once a place is free";
    EXPECT_EQ(BannerFrame(), band);
    Clock().Advance(5s);
    platform::RunLoop::Main().RunPending();
    EXPECT_TRUE(banner_->isVisible()) << "its 6 s count from when it shows";
    Clock().Advance(1s);
    platform::RunLoop::Main().RunPending();
    EXPECT_FALSE(banner_->isVisible());

    // Gone, it stays gone whatever opens or closes.
    wide.show();
    wide.hide();
    EXPECT_FALSE(banner_->isVisible());
}

}  // namespace
