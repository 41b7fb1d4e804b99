#pragma once

#include <functional>

class MainWindowShell;

// The application from its start to its end: a second start hands over to the running one; otherwise
// the services and the windows start, the event loop runs until Quit, SIGTERM or SIGINT, and then the
// services stop (within two seconds, even mid-update) and the log is written out. The exit status.
// `shown` is called once the main window is loaded, on the main thread (a process test starts an
// update there).
int RunApplication(int argc, char** argv, const std::function<void(MainWindowShell&)>& shown = {});
