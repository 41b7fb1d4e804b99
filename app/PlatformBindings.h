#pragma once

// Binds what the application talks to on this machine: the driver host's socket for the driver's
// user clients, the USB and HID devices of udev for the device listener, the desktop's beep and its
// opener of web addresses.
void BindPlatform();
// Lets go of all of it at the program's end, once nothing uses it any more.
void UnbindPlatform();

// Web addresses open through the desktop's own handler, which knows the user's browser; the handler
// is reached on the GUI thread, whichever thread asks.
void BindDesktopOpener();
