#pragma once

#include <QRect>

class QWidget;

// Where the application's secondary windows and boxes open: on the window they belong to, centred
// on it and wholly on its screen, with the desktop told whose they are so it keeps them above it.
// Main thread only.
namespace placement {

// The application's main window while it is on screen; null otherwise.
QWidget* MainWindow();

// The window a box asked for now belongs to: a box already up, else the window of ours the user is
// in (the configuration window asking its own question), else the main window on screen; null when
// none of ours shows.
QWidget* OwnerOfNewBox();

// The frame of a window of `frameSize` centred on `parentFrame` (on `available` when the parent's
// frame is empty), moved and if need be shrunk to lie wholly inside `available`.
QRect CentredFrame(const QSize& frameSize, const QRect& parentFrame, const QRect& available);

// Makes `parent` (may be null) the window's transient parent, kept each time the window shows again,
// and moves the window, not yet shown, to its centred frame on the parent, or on the screen without
// one. The desktop keeps the window above its parent when the window is a dialog (Qt::Dialog).
void PlaceOnParent(QWidget& window, QWidget* parent);

// Before a hidden window shows again: back where it was, moved (and if need be shrunk) to lie wholly
// on its screen. Without a place of its own the desktop would choose one, off the screen's edge too.
void RestoreOnScreen(QWidget& window);

// Room a window manager's title bar takes besides the title itself: its icon and buttons.
inline constexpr int kTitleBarDecorations = 160;

// The least width of a window whose title is to show whole at the application's font.
int WidthForTitle(const QString& title);

}  // namespace placement
