#pragma once

#include <functional>
#include <memory>

class ViewController;
class ZyrDevice;

// The configuration window as the main window opens and tells it things. The configuration window
// implements it and registers how one is made (SetFactory); the main window keeps the open one in
// Instance() while it is open, and the window's close work clears it. Should a second headset be
// configured while a first window still waits for its own headset, both are open: what concerns a
// headset goes to that headset's window (Of).
class ConfigurationWindow {
  public:
    using Factory = std::function<std::shared_ptr<ConfigurationWindow>()>;

    virtual ~ConfigurationWindow() = default;

    // Shows the window for the listed headset; it calls the main window's EnableConfig when it closes.
    virtual void ShowForm(const std::shared_ptr<ZyrDevice>& device, ViewController& mainWindow) = 0;
    // The headset came back after the reset that ends a save, a restore or the defaults.
    virtual void ResetSuccessful(const std::shared_ptr<ZyrDevice>& device) = 0;
    // The headset came back without PS-key access while the window switches its mode.
    virtual void UpdaterProgressIndicator() = 0;
    // Closes the window because its headset left; with isForceClose set nothing is asked first.
    virtual void MainWindow_CloseEvent(ViewController& sender) = 0;
    // The headset the window configures; none before ShowForm.
    virtual std::shared_ptr<ZyrDevice> CurrentDevice() const = 0;

    // Closing without the save question.
    static bool isForceClose();
    static void SetIsForceClose(bool value);

    // The open window, the newest of them; none while none is open. Main thread only.
    static std::shared_ptr<ConfigurationWindow> Instance();
    // `window` becomes the newest open window; none: no window is open any more.
    static void SetInstance(std::shared_ptr<ConfigurationWindow> window);
    // The window has closed: it is open no more, and the newest window still open is Instance().
    static void Closed(const ConfigurationWindow& window);
    // The open window that configures this headset, the newest should there be two; none when no
    // open window configures it. Main thread only.
    static std::shared_ptr<ConfigurationWindow> Of(const std::shared_ptr<ZyrDevice>& device);

    // A new window from the "ConfigureWindow" interface file; none while no configuration window is
    // registered.
    static std::shared_ptr<ConfigurationWindow> Create();
    static void SetFactory(Factory factory);
};
