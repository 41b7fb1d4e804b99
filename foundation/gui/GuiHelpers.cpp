/*
 * Scales, masks and decodes images, centres windows and resets document fonts. The functions keep
 * no state between calls. Those that take an image or a document work on a new one and leave the
 * caller's as it was, while the window helper moves the window it is given.
 */
#include "foundation/gui/GuiHelpers.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QImageReader>
#include <QPainter>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWindow>

namespace gui {

QImage resizeImage(const QImage& image, int width, int height) {
    if (width <= 0 || height <= 0) return QImage();
    QImage resized(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new image starts with undefined pixels. If the source is null nothing is drawn, and this
    // fill is the result.
    resized.fill(Qt::transparent);
    QPainter painter(&resized);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Source pixels replace the target's, alpha included, instead of being blended over it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1.0);
    painter.drawImage(QRect(0, 0, width, height), image, image.rect());
    // Ended by hand so that no painter is still active on the image when it is returned.
    painter.end();
    return resized;
}

QPoint FrameOriginInCenterOfScreen(const QRect& screenFrame, const QSize& windowFrame) {
    // The half is cut toward zero: 1920 less 801 is 1119, giving 559. A window larger than the
    // screen gets a negative origin.
    return QPoint(static_cast<int>((screenFrame.width() - windowFrame.width()) * 0.5),
                  static_cast<int>((screenFrame.height() - windowFrame.height()) * 0.5));
}

void SetFrameOriginToPositionWindowInCenterOfScreen(QWindow& window) {
    QScreen* screen = window.screen();
    if (screen == nullptr) return;
    window.setFramePosition(FrameOriginInCenterOfScreen(screen->geometry(), window.frameGeometry().size()));
}

std::unique_ptr<QTextDocument> AdoptFont(const QTextDocument& document) {
    std::unique_ptr<QTextDocument> copy(document.clone());
    const QStringList families = QFontDatabase::families();
    // Runs of the original and the copy lie at the same positions, so the copy is changed run by run.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The walk goes over the original, which is not edited. Changing formats in the copy may
        // join or split its runs and would upset an iterator there.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const QTextCharFormat format = fragment.charFormat();
            const QFont font = format.font();
            if (!families.contains(font.family(), Qt::CaseInsensitive)) continue;
            QTextCharFormat change;
            // The change carries the size alone, so merging leaves the run's other properties in
            // place.
            change.setFontPointSize(13);
            QTextCursor cursor(copy.get());
            cursor.setPosition(fragment.position());
            // The first call sets the anchor and this one moves only the position, which selects
            // the run for the merge.
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(change);
        }
    }
    return copy;
}

QImage ChangeWhiteColorTransparent(const QImage& image) {
    if (image.isNull()) return image;
    // This format has one QRgb per pixel with colours not multiplied by alpha, as the cast below
    // and the colour test need.
    QImage masked = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < masked.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(masked.scanLine(y));
        for (int x = 0; x < masked.width(); ++x) {
            const QRgb pixel = line[x];
            if (qRed(pixel) >= 222 && qGreen(pixel) >= 222 && qBlue(pixel) >= 222)
                line[x] = qRgba(qRed(pixel), qGreen(pixel), qBlue(pixel), 0);
        }
    }
    return masked;
}

std::optional<QImage> ImageFromServiceBytes(const QByteArray& bytes, QSize maxSize, qsizetype maxBytes) {
    if (bytes.isEmpty() || bytes.size() > maxBytes) return std::nullopt;
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // Asked before decoding, so an oversized picture is refused before its pixels take memory. A
    // side exactly at the limit passes.
    const QSize size = reader.size();
    // A format that cannot tell its size before decoding is not trusted either.
    if (!size.isValid() || size.width() > maxSize.width() || size.height() > maxSize.height())
        return std::nullopt;
    QImage image;
    // The decoded picture is measured again, since its size need not match the one announced.
    if (!reader.read(&image) || image.isNull() || image.width() > maxSize.width() ||
        image.height() > maxSize.height()) {
        return std::nullopt;
    }
    return image;
}

}  // namespace gui
