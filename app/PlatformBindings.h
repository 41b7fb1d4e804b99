#pragma once

// Binds what the application talks to on this machine: the driver host's socket for the driver's
// user clients, the USB and HID devices of udev for the device listener, the desktop's beep and its
// opener of web addresses.
void BindPlatform();

// Web addresses open through the desktop's own handler, which knows the user's browser; the handler
// is reached on the GUI thread, whichever thread asks.
void BindDesktopOpener();
