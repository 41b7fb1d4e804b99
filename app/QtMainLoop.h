#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>

// Serves the dispatch layer's main run loop from Qt's event loop on the GUI thread: blocks queued to
// the main queue from any thread run there in order, and the main run loop's timers fire from a Qt
// timer. Every event loop serves it, a modal window's own loop included, so work keeps flowing while
// a message box waits for its answer.
class QtMainLoop final : public QObject {
    Q_OBJECT

  public:
    // Binds the main run loop to the calling thread's event loop: the GUI thread, after the
    // QApplication exists and platform::RunLoop::BindMainThread() was called on it.
    static void Install();
    // Unbinds it (tests); blocks queued afterwards wait for the next Install or RunPending.
    static void Uninstall();
    // Looks at the run loop again, for instance after a test moved its clock. Any thread.
    static void Wake();

  private:
    struct Shared;

    explicit QtMainLoop(std::shared_ptr<Shared> shared);
    ~QtMainLoop() override;
    void Schedule();
    void Serve();

    std::shared_ptr<Shared> shared_;
    QTimer timer_;
};
