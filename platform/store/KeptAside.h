#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::store {

// Moves what is at `path` (a file, a link, a folder, a pipe: whatever it is) to a new name beside it
// that says why, "<name>.<why>-<yyyymmdd-hhmmss>" ("-2", "-3" … added when that name is taken), never
// over anything. Says so on standard error at once and keeps the same line for the log (see
// ReportKeptAside). Answers the new path; none when it could not be moved, and then the caller leaves
// `path` alone.
std::optional<std::string> KeepAside(const std::string& path, const std::string& why);

// Says, as KeepAside does, that the file at `path` could not be read for a passing reason (`error`, as
// errno tells) and is left as it is while the defaults are used.
void TellLeftInPlace(const std::string& path, int error);

// The log's side: `reporter` is handed every line about a file kept aside or left in place, those
// waiting at once and later ones by ReportKeptAside. Empty stops the handing.
void SetKeptAsideReporter(std::function<void(const std::string&)> reporter);
// Hands the waiting lines to the reporter, if one is set. Call it with no lock of the store held: the
// reporter may read the settings.
void ReportKeptAside();

}  // namespace platform::store
