#include "platform/kernel/KernelLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace platform::kernel {

namespace {

thread_local std::string partialLine;
thread_local LogLevel partialLevel = LogLevel::Debug;

std::string TimeText() {
    const auto now = platform::WallNow();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[40];
    const std::size_t used = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(text + used, sizeof text - used, ".%03d", static_cast<int>(millis));
    return text;
}

// Whether standard error is the stream the journal gave this process: its device and inode are the
// ones $JOURNAL_STREAM names.
bool StandardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char extra = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
    struct stat info {};
    return ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

void LogFormatted(LogLevel level, const char* format, va_list arguments) {
    // A call whose text ends its line, with no line of this thread under way, can be left out
    // whole when nothing takes its level: the text is not even formatted. Any other call is
    // formatted, so that the line it belongs to stays whole.
    const std::size_t length = std::strlen(format);
    const bool endsLine = length > 0 && format[length - 1] == '\n';
    if (endsLine && partialLine.empty() && !KernelLog::Shared().Takes(level)) return;
    // Most lines fit the buffer on the stack: one pass of formatting, no allocation.
    char buffer[512];
    va_list copy;
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (needed <= 0) return;
    const auto size = static_cast<std::size_t>(needed);
    if (size < sizeof buffer) {
        KernelLog::Shared().Write(std::string_view(buffer, size), level);
        return;
    }
    std::vector<char> text(size + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    KernelLog::Shared().Write(std::string_view(text.data(), size), level);
}

}  // namespace

void IOLog(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(LogLevel::Debug, format, arguments);
    va_end(arguments);
}

void IOLogAt(LogLevel level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogFormatted(level, format, arguments);
    va_end(arguments);
}

KernelLog& KernelLog::Shared() {
    static auto* log = new KernelLog();  // lives to the very end: driver threads may log at exit
    return *log;
}

void KernelLog::Write(std::string_view text, LogLevel level) {
    std::size_t start = 0;
    for (;;) {
        // A line takes the level of the call that began it.
        if (partialLine.empty()) partialLevel = level;
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            partialLine.append(text.substr(start));
            return;
        }
        partialLine.append(text.substr(start, end - start));
        Emit(std::move(partialLine), partialLevel);
        partialLine.clear();
        start = end + 1;
    }
}

void KernelLog::Emit(std::string line, LogLevel level) {
    std::lock_guard guard(mutex_);
    const bool echo = echo_ && level <= *echo_;
    // The journal stamps a line itself and takes its priority from the prefix.
    if (echo && journal_) std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), line.c_str());
    if ((echo && !journal_) || file_) {
        const std::string stamped = TimeText() + "  " + line + "\n";
        if (echo && !journal_) std::fputs(stamped.c_str(), stderr);
        if (file_) {
            std::fputs(stamped.c_str(), file_);
            std::fflush(file_);
        }
    }
    if (capacity_ == 0) return;
    lines_.push_back(std::move(line));
    while (lines_.size() > capacity_)
        lines_.pop_front();
}

void KernelLog::UpdateTakes() {
    int upTo = 0;
    if (capacity_ > 0 || file_) upTo = static_cast<int>(LogLevel::Debug);
    if (echo_) upTo = std::max(upTo, static_cast<int>(*echo_));
    takesUpTo_.store(upTo, std::memory_order_relaxed);
}

std::vector<std::string> KernelLog::Lines() const {
    std::lock_guard guard(mutex_);
    return {lines_.begin(), lines_.end()};
}

bool KernelLog::Contains(std::string_view fragment) const { return Count(fragment) > 0; }

std::size_t KernelLog::Count(std::string_view fragment) const {
    std::lock_guard guard(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos) ++count;
    return count;
}

void KernelLog::Clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
}

void KernelLog::SetCapacity(std::size_t lines) {
    std::lock_guard guard(mutex_);
    capacity_ = lines;
    while (lines_.size() > capacity_)
        lines_.pop_front();
    UpdateTakes();
}

void KernelLog::SetEchoToStandardError(bool echo, LogLevel upTo) {
    const bool journal = echo && StandardErrorIsJournal();
    std::lock_guard guard(mutex_);
    echo_ = echo ? std::optional<LogLevel>(upTo) : std::nullopt;
    journal_ = journal;
    UpdateTakes();
}

bool KernelLog::OpenFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) return false;
    std::lock_guard guard(mutex_);
    if (file_) std::fclose(file_);
    file_ = file;
    UpdateTakes();
    return true;
}

void KernelLog::CloseFile() {
    std::lock_guard guard(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    UpdateTakes();
}

}  // namespace platform::kernel
