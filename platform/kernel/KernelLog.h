#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::kernel {

// How much a line of the kernel log matters, in syslog's numbers: what a service manager's journal
// keeps and shows by.
enum class LogLevel : int { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// The kernel log: printf-style like the platform's, one text per call. Text accumulates per thread
// until a line feed, so a line built by several calls stays whole when threads log at once. The
// driver's own lines are its trace (Debug).
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of the host's own, about what happened to a device or a client, at `level`.
void IOLogAt(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where kernel log lines go: a bounded list of recent lines that tests read, and optionally
// standard error and a file (the driver host).
class KernelLog {
  public:
    static KernelLog& Shared();

    void Write(std::string_view text, LogLevel level = LogLevel::Debug);
    // Whether a line at `level` goes anywhere: to the kept lines, standard error or the file. Cheap,
    // so that a line no one takes is not even formatted.
    bool Takes(LogLevel level) const {
        return static_cast<int>(level) <= takesUpTo_.load(std::memory_order_relaxed);
    }

    // The complete lines kept, oldest first, without their line feeds.
    std::vector<std::string> Lines() const;
    // Whether some kept line contains `fragment`, and how many do.
    bool Contains(std::string_view fragment) const;
    std::size_t Count(std::string_view fragment) const;
    void Clear();
    void SetCapacity(std::size_t lines);

    // Copies the lines of `upTo` and more important ones to standard error, each with its time; when
    // standard error is the journal ($JOURNAL_STREAM), with the journal's priority prefix instead.
    void SetEchoToStandardError(bool echo, LogLevel upTo = LogLevel::Debug);
    // Appends every line, with its time, to the file at `path`; false when it cannot be opened.
    bool OpenFile(const std::string& path);
    void CloseFile();

  private:
    KernelLog() = default;
    void Emit(std::string line, LogLevel level);
    void UpdateTakes();  // with mutex_ held

    // The least important level some output takes (a number of LogLevel), 0 when none takes any.
    std::atomic<int> takesUpTo_{static_cast<int>(LogLevel::Debug)};

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t capacity_ = 50000;
    std::optional<LogLevel> echo_;
    bool journal_ = false;
    std::FILE* file_ = nullptr;
};

}  // namespace platform::kernel
