#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The program's end for the dispatch layer. Asks for the shutdown (RequestShutdown), drops the delayed
// work that is not due yet and ends the thread that hands it over, lets the global pool finish what is
// queued and running, then ends and joins its threads. From then on work handed to a queue is dropped
// unrun and Sync runs its task on the calling thread. `whileWaiting` runs on the calling thread now and
// then while work still runs (the application's main thread serves its run loop there: a task may be
// waiting for it). False, with the pool still running, when work still runs at `deadline`.
bool EndDispatch(std::chrono::steady_clock::time_point deadline,
                 const std::function<void()>& whileWaiting = {});
bool HasDispatchEnded();

// Ends the process with `status` without running exit's destructors and handlers, for an end at which
// some thread could not be stopped (it must not meet the statics being destroyed) and for a child made
// by fork() (they are the parent's), where it allocates nothing and waits for no lock: a thread of the
// parent may have held one at the fork. The standard streams, and only they, are written out first. (No
// leak check: libraries free some of what they hold only in exit's destructors, and hold it where the
// checker cannot see it.)
[[noreturn]] void ExitWithoutDestructors(int status);

// A folder this process made for itself (a temporary folder), named so that an end without destructors
// removes it as its owner's destructor would have: ExitWithoutDestructors removes every folder still named,
// with all in it, unless it runs in a child made by fork() (the folders are the parent's). The owner forgets
// it (ForgetFolderAtEnd, with the token given) when it removes it itself. Any thread.
std::uint64_t RemoveFolderAtEnd(std::string path);
void ForgetFolderAtEnd(std::uint64_t token);

}  // namespace platform
