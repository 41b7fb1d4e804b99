#pragma once

// Binds what the application talks to on this machine: the driver host's socket for the driver's
// user clients, the USB and HID devices of udev for the device listener, and the desktop's beep.
void BindPlatform();
