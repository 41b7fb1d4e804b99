#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::kernel {

// The kernel log: printf-style like the platform's, one text per call. Text accumulates per thread
// until a line feed, so a line built by several calls stays whole when threads log at once.
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where kernel log lines go: a bounded list of recent lines that tests read, and optionally
// standard error and a file (the driver host).
class KernelLog {
  public:
    static KernelLog& Shared();

    void Write(std::string_view text);

    // The complete lines kept, oldest first, without their line feeds.
    std::vector<std::string> Lines() const;
    // Whether some kept line contains `fragment`, and how many do.
    bool Contains(std::string_view fragment) const;
    std::size_t Count(std::string_view fragment) const;
    void Clear();
    void SetCapacity(std::size_t lines);

    // Copies every line, with its time, to standard error.
    void SetEchoToStandardError(bool echo);
    // Appends every line, with its time, to the file at `path`; false when it cannot be opened.
    bool OpenFile(const std::string& path);
    void CloseFile();

  private:
    KernelLog() = default;
    void Emit(std::string line);

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t capacity_ = 50000;
    bool echo_ = false;
    std::FILE* file_ = nullptr;
};

}  // namespace platform::kernel
