#pragma once

#include <memory>

class QWidget;

// The controller of one window, loaded from its interface file the first time its window is asked
// for (on the main thread). A controller may be created, held and dropped on any thread; its window
// is destroyed on the main queue. All window work runs on the main thread.
class WindowController : public std::enable_shared_from_this<WindowController> {
  public:
    virtual ~WindowController();
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    // The window, loading the interface file on the first call. Main thread.
    QWidget* window();
    bool IsWindowLoaded() const { return window_ != nullptr; }
    // Shows the window in front (showWindow).
    void ShowWindow();
    // Closes the window from code: windowWillClose runs, windowShouldClose is not asked.
    void CloseWindow();
    // Whether the window is shown.
    bool IsWindowVisible() const;

  protected:
    WindowController() = default;

    // Builds the window's contents from the interface file, then does what loading it does
    // (awakeFromNib / windowDidLoad).
    virtual void LoadInterface(QWidget& window) = 0;
    // The user asks to close the window (its close button); false keeps it open.
    virtual bool windowShouldClose() { return true; }
    // The window is closing, whoever closed it.
    virtual void windowWillClose() {}

  private:
    class Window;
    QWidget* window_ = nullptr;  // owned; see the destructor
    bool closingFromCode_ = false;
};
