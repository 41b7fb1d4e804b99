/*
 * Checks the image, window and rich-text helpers in the gui namespace against small pictures and
 * documents built in the tests. The suite shares one QGuiApplication, created before its first
 * test and deleted after the last, because windows and fonts need one. Expected pixels and
 * positions are chosen so that a near miss, such as keeping the aspect ratio or adding the
 * screen's origin, gives a different result.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QWindow>

#include "foundation/gui/GuiHelpers.h"

namespace {

class GuiHelpersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Offscreen unless the environment names a platform; told by argument, the environment untouched.
        static char name[] = "foundation_gui_tests";
        static char platform[] = "-platform";
        static char offscreen[] = "offscreen";
        static char* argv[] = {name, platform, offscreen, nullptr};
        // An argc of 1 hides the platform arguments, so Qt follows the environment variable.
        // QGuiApplication keeps using argc and argv after construction, so they are static and
        // outlive it.
        static int argc = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? 3 : 1;
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    static inline QGuiApplication* app_ = nullptr;
};

// Encodes a picture in memory, which gives the service-icon test real PNG bytes without a file.
QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

TEST_F(GuiHelpersTest, ResizeStretchesToExactlyTheNewSize) {
    // Left half red, right half blue, 160 × 40.
    QImage source(160, 40, QImage::Format_ARGB32);
    source.fill(Qt::red);
    // The painter is a temporary that ends with this statement, so the painting is finished before
    // the image is read.
    QPainter(&source).fillRect(80, 0, 80, 40, Qt::blue);
    // Scaling 160 × 40 to fit with its ratio kept would give 80 × 20, and the pixel at y = 75
    // would lie outside the picture. Finding red there shows that both axes are scaled separately.
    const QImage resized = gui::resizeImage(source, 80, 80);
    EXPECT_EQ(resized.size(), QSize(80, 80));
    EXPECT_EQ(QColor(resized.pixel(10, 75)), QColor(Qt::red)) << "stretched vertically over the whole height";
    EXPECT_EQ(QColor(resized.pixel(70, 5)), QColor(Qt::blue));
    EXPECT_TRUE(gui::resizeImage(source, 0, 80).isNull());
}

TEST_F(GuiHelpersTest, WindowOriginIsTheMiddleOfTheScreenFrame) {
    // Half of what the window leaves free: (1440 - 400) / 2 = 520 and (900 - 300) / 2 = 300.
    EXPECT_EQ(gui::FrameOriginInCenterOfScreen(QRect(0, 0, 1440, 900), QSize(400, 300)), QPoint(520, 300));
    EXPECT_EQ(gui::FrameOriginInCenterOfScreen(QRect(1440, 0, 1440, 900), QSize(400, 300)), QPoint(520, 300))
        << "the screen's own origin is not added";

    QWindow window;
    window.resize(200, 100);
    ASSERT_NE(window.screen(), nullptr);
    gui::SetFrameOriginToPositionWindowInCenterOfScreen(window);
    // Screen and frame sizes depend on the platform in use, so the expected position is worked out
    // from the real ones. The frame size counts here, not the 200 × 100 of the content.
    const QRect screen = window.screen()->geometry();
    const QSize frame = window.frameGeometry().size();
    EXPECT_EQ(window.framePosition(),
              QPoint((screen.width() - frame.width()) / 2, (screen.height() - frame.height()) / 2));
}

TEST_F(GuiHelpersTest, AdoptFontSetsEveryRunToThirteenPointsAndKeepsTheRest) {
    QTextDocument document;
    document.setHtml(
        "<p><span style=\"font-size:10pt; color:#ff0000; text-decoration:underline\">small</span>"
        "<span style=\"font-size:18pt; font-weight:bold\">large</span></p><p align=\"center\">plain</p>");
    auto adopted = gui::AdoptFont(document);
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->toPlainText(), document.toPlainText());
    int runs = 0;
    for (QTextBlock block = adopted->begin(); block.isValid(); block = block.next()) {
        // A fragment is a stretch of text with one character format, so this visits each
        // differently styled run, not each character.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            EXPECT_EQ(format.fontPointSize(), 13) << it.fragment().text().toStdString();
            if (it.fragment().text() == "small") {
                EXPECT_EQ(format.foreground().color(), QColor(Qt::red));
                EXPECT_TRUE(format.fontUnderline());
            }
            if (it.fragment().text() == "large") {
                EXPECT_EQ(format.fontWeight(), QFont::Bold);
            }
            ++runs;
        }
    }
    // Guards against the checks in the loop passing because nothing was visited: "small", "large"
    // and "plain" make three runs.
    EXPECT_EQ(runs, 3);
    // The mask removes the vertical bits, which would otherwise make the comparison fail for a
    // centred paragraph.
    EXPECT_EQ(adopted->lastBlock().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(document.begin().begin().fragment().charFormat().fontPointSize(), 10)
        << "the original is untouched";
}

TEST_F(GuiHelpersTest, NearWhitePixelsBecomeTransparent) {
    // The picture has no alpha channel, so the result has to be in another format for its pixels
    // to become transparent.
    QImage picture(3, 1, QImage::Format_RGB32);
    picture.setPixel(0, 0, qRgb(255, 255, 255));
    picture.setPixel(1, 0, qRgb(222, 230, 240));
    // The limit lies between 221 and 222: this red of 221 keeps the pixel opaque although green
    // and blue are 255, while the pixel before it, starting at 222, is cleared.
    picture.setPixel(2, 0, qRgb(221, 255, 255));
    const QImage masked = gui::ChangeWhiteColorTransparent(picture);
    EXPECT_EQ(qAlpha(masked.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(masked.pixel(1, 0)), 0);
    EXPECT_EQ(masked.pixel(2, 0), qRgba(221, 255, 255, 255)) << "darker pixels are unchanged";
    EXPECT_TRUE(gui::ChangeWhiteColorTransparent(QImage()).isNull());
}

TEST_F(GuiHelpersTest, ServiceIconsAreCappedBeforeDecoding) {
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    auto decoded = gui::ImageFromServiceBytes(Png(icon));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), QSize(64, 64));

    // Few pixels in total, but one side is too long: the cap applies to width and height, not to
    // the area.
    QImage huge(2048, 16, QImage::Format_ARGB32);
    huge.fill(Qt::white);
    EXPECT_FALSE(gui::ImageFromServiceBytes(Png(huge))) << "wider than the cap";
    // This 64 × 64 icon is well within the given size, so only the limit of 10 bytes can refuse
    // it.
    EXPECT_FALSE(gui::ImageFromServiceBytes(Png(icon), QSize(1024, 1024), 10)) << "more bytes than the cap";
    EXPECT_FALSE(gui::ImageFromServiceBytes(QByteArray("not an image")));
    EXPECT_FALSE(gui::ImageFromServiceBytes(QByteArray()));
    // A file cut in half can still begin with a readable header and pass the size check, so a
    // failure during decoding itself has to give no image as well.
    QByteArray truncated = Png(icon);
    truncated.truncate(truncated.size() / 2);
    EXPECT_FALSE(gui::ImageFromServiceBytes(truncated));
}

}  // namespace
