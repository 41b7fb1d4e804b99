#pragma once

#include <functional>

class MainWindowShell;

// The application from its start to its end: a second start hands over to the running one; otherwise
// the services and the windows start, the event loop runs until Quit, SIGTERM, SIGINT or SIGHUP, and
// the program ends (platform::EndProgram: the services stop within two seconds, even mid-update, and the
// log is written out). A library that calls exit() (Qt when its display goes away) ends it the same way.
// The exit status. `shown` is called once the main window is loaded, on the main thread (a process test
// starts an update there); `ended` once the end is over and none of the program's threads runs any more,
// also when a library's exit() ended it. The sanitizer build's leak checker looks just before it returns
// (platform::CheckForLeaks): main returns right after it.
int RunApplication(int argc, char** argv, const std::function<void(MainWindowShell&)>& shown = {},
                   const std::function<void(int status)>& ended = {});
