#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

class QByteArray;
class QTextDocument;
class QWindow;

// The small helpers that give the windows their common look: device pictures scaled to the table's
// icons and freed of their white background, windows centred on their screen, documents in one font
// size. Main thread only, like all window work.
namespace gui {

// A new image of exactly `width` × `height`, the source stretched to fill it; a null image for an
// empty size.
QImage resizeImage(const QImage& image, int width, int height);

// Moves the window's frame to the middle of its screen's full frame, counted from (0, 0) as the
// screen's own origin is not added; a window on no screen stays where it is.
void SetFrameOriginToPositionWindowInCenterOfScreen(QWindow& window);
QPoint FrameOriginInCenterOfScreen(const QRect& screenFrame, const QSize& windowFrame);

// A copy of the document with every run's font set to 13 points in its own face; colours,
// underlines and paragraph styles stay. A face that cannot be found keeps its old size.
std::unique_ptr<QTextDocument> AdoptFont(const QTextDocument& document);

// The image with every pixel whose red, green and blue all lie in 222..255 made transparent.
QImage ChangeWhiteColorTransparent(const QImage& image);

// An icon decoded from the bytes the service sends. Nothing for bytes that are no image, more than
// `maxBytes` long, or that would decode larger than `maxSize`: the service's bytes never decide how
// much memory we take.
inline constexpr qsizetype kMaxIconBytes = 4 * 1024 * 1024;
inline constexpr QSize kMaxIconSize{1024, 1024};
std::optional<QImage> ImageFromServiceBytes(const QByteArray& bytes, QSize maxSize = kMaxIconSize,
                                            qsizetype maxBytes = kMaxIconBytes);

}  // namespace gui
