/*
 * Appends log lines to a rolling file through a buffered stdio stream. sink_it_ builds the line,
 * lets OpenCurrentLocked keep, resume or replace the file, then writes and perhaps flushes; a
 * message at critical level is a barrier instead, which flushes and wakes WaitForBarrier. The base
 * sink calls sink_it_ and flush_ with its own mutex held, and that mutex covers the file state and
 * the methods ending in Locked. barrierMutex_ guards only lastBarrier_ and currentPathCopy_, so
 * CurrentPath and WaitForBarrier need not wait for a slow write.
 */
#include "platform/log/RollingFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <vector>

namespace platform::log {

namespace fs = std::filesystem;

namespace {

// How long a written line may wait in the buffer while the writer is kept busy.
constexpr Duration kLongestUnflushed = std::chrono::seconds(1);

}  // namespace

// Opens no file: the first line does, so a sink that gets none leaves none behind.
RollingFileSink::RollingFileSink(std::shared_ptr<LogFileManager> manager, RollingSettings settings,
                                 std::function<bool()> writerIdle)
    : manager_(std::move(manager)),
      settings_(settings),
      writerIdle_(std::move(writerIdle)),
      lastFlush_(Now()) {}

RollingFileSink::~RollingFileSink() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string RollingFileSink::CurrentPath() {
    std::lock_guard guard(barrierMutex_);
    return currentPathCopy_;
}

bool RollingFileSink::WaitForBarrier(std::uint64_t ticket, std::chrono::milliseconds longest) {
    std::unique_lock lock(barrierMutex_);
    // A later barrier also satisfies earlier tickets: once lastBarrier_ is 7, a wait for 5 returns
    // true at once.
    return barrierDone_.wait_for(lock, longest, [&] { return lastBarrier_ >= ticket; });
}

void RollingFileSink::FormatTime(const spdlog::details::log_msg& msg, std::string& out) {
    const auto since = msg.time.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    // The calendar conversion runs only when the second changes; the prefix takes 20 characters
    // and a terminator of the 24 bytes.
    if (seconds != cachedSecond_) {
        std::tm local{};
        localtime_r(&seconds, &local);
        std::strftime(cachedPrefix_, sizeof cachedPrefix_, "%Y/%m/%d %H:%M:%S:", &local);
        cachedSecond_ = seconds;
    }
    out.append(cachedPrefix_);
    // Keeps leading zeros: 47 ms gives 0, 4, 7.
    char digits[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                      static_cast<char>('0' + millis % 10), 0};
    out.append(digits, 3);
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.level == spdlog::level::critical) {
        // A barrier: its payload is the ticket of the waiter.
        std::uint64_t ticket = 0;
        std::from_chars(msg.payload.data(), msg.payload.data() + msg.payload.size(), ticket);
        // Must come before the ticket is marked: otherwise the waiter could wake while earlier
        // lines still sit in the stdio buffer.
        FlushLocked();
        std::lock_guard guard(barrierMutex_);
        lastBarrier_ = std::max(lastBarrier_, ticket);
        barrierDone_.notify_all();  // under the lock: the waiter may destroy the sink once it wakes
        return;
    }
    line_.clear();
    FormatTime(msg, line_);
    line_.append("  ");
    line_.append(msg.payload.data(), msg.payload.size());
    if (line_.back() != '\n') line_.push_back('\n');
    // Passes the whole line's size, so a file rolls before a line and no line is split over two
    // files.
    OpenCurrentLocked(line_.size());
    if (file_ == nullptr) return;  // lines that cannot be written are lost
    if (std::fwrite(line_.data(), 1, line_.size(), file_) == line_.size()) size_ += line_.size();
    unflushed_ = true;
    // A reader of the file (tail -f) follows the lines as they come; a burst still costs one write.
    if (!writerIdle_ || writerIdle_() || Now() - lastFlush_ >= kLongestUnflushed) FlushLocked();
}

void RollingFileSink::flush_() { FlushLocked(); }

void RollingFileSink::FlushLocked() {
    if (file_ != nullptr && unflushed_) std::fflush(file_);
    unflushed_ = false;
    lastFlush_ = Now();
}

std::FILE* RollingFileSink::OpenPrivate(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link as the file itself. The mode 0600 counts only for a file
    // created here, so an existing one has its mode checked below, on the descriptor that will be
    // written to.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    // Log lines tell what the user did: the files are theirs alone, also one an older version left open.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        ((info.st_mode & 077) != 0 && ::fchmod(descriptor, 0600) != 0)) {
        ::close(descriptor);
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close.
    std::FILE* file = ::fdopen(descriptor, "ab");
    if (file == nullptr) ::close(descriptor);
    return file;
}

void RollingFileSink::OpenCurrentLocked(std::size_t incoming) {
    const WallTime now = WallNow();
    if (file_ != nullptr) {
        // With a limit of 1000, a file of 980 bytes rolls before a line of 30. An empty file takes
        // a line of any length, as a new file would have no more room for it.
        const bool tooBig = size_ + incoming > settings_.maximumFileSize && size_ > 0;
        const bool tooOld =
            settings_.rollingFrequency > Duration::zero() && now - started_ >= settings_.rollingFrequency;
        if (!tooBig && !tooOld) return;
        std::fclose(file_);
        // Stays null if the new file cannot be opened; the next line then searches the folder
        // again.
        file_ = nullptr;
        unflushed_ = false;
        StartNewFileLocked();
        return;
    }
    // First line: carry on in the newest file of ours while it is young and small enough.
    const std::string folder = manager_->LogsDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    std::string newest;
    WallTime newestStart{};
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(error) || !manager_->IsLogFile(name)) continue;
        auto start = manager_->StartOf(name);
        // Without a start its age is unknown, so such a file is not resumed, though
        // DeleteOldFilesLocked still counts it.
        if (!start) continue;
        if (newest.empty() || *start > newestStart || (*start == newestStart && name > newest)) {
            newest = name;
            newestStart = *start;
        }
    }
    if (!newest.empty()) {
        const std::string path = folder + "/" + newest;
        const auto size = fs::file_size(path, error);
        const bool young =
            settings_.rollingFrequency <= Duration::zero() || now - newestStart < settings_.rollingFrequency;
        if (!error && young && size + incoming <= settings_.maximumFileSize) {
            file_ = OpenPrivate(path);
            if (file_ != nullptr) {
                path_ = path;
                size_ = size;
                // The start from the name, not the present time: with a 24 hour limit, a file
                // begun 20 hours ago rolls in 4 hours, however often the program restarts.
                started_ = newestStart;
                std::lock_guard guard(barrierMutex_);
                currentPathCopy_ = path_;
                return;
            }
        }
    }
    StartNewFileLocked();
}

void RollingFileSink::StartNewFileLocked() {
    const std::string folder = manager_->LogsDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    const std::string base = manager_->NewLogFileName();
    std::string stem = base;
    std::string extension;
    if (auto dot = base.rfind('.'); dot != std::string::npos) {
        stem = base.substr(0, dot);
        extension = base.substr(dot);
    }
    std::string name = base;
    // If app.log and "app 1.log" exist, the name becomes "app 2.log". A failed check counts as not
    // existing, which ends the loop.
    for (int n = 1; fs::exists(folder + "/" + name, error); ++n)
        name = stem + " " + std::to_string(n) + extension;
    path_ = folder + "/" + name;
    file_ = OpenPrivate(path_);
    size_ = 0;
    started_ = WallNow();
    {
        std::lock_guard guard(barrierMutex_);
        currentPathCopy_ = file_ != nullptr ? path_ : std::string();
    }
    // Comes after the new file is opened, so that it counts towards the maximum.
    DeleteOldFilesLocked();
}

void RollingFileSink::DeleteOldFilesLocked() {
    const std::string folder = manager_->LogsDirectory();
    std::error_code error;
    struct Own {
        WallTime start;
        fs::file_time_type written;
        std::string name;
    };
    std::vector<Own> own;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(error) || !manager_->IsLogFile(name)) continue;
        // A name that tells no start gets the epoch, and so sorts last among files written at the
        // same moment.
        own.push_back({manager_->StartOf(name).value_or(WallTime{}), entry.last_write_time(error), name});
    }
    if (own.size() <= settings_.maximumNumberOfLogFiles) return;
    // Newest written first: a name tells the wall clock of its start, which may have been set back since
    // (a clock a day ahead put right), so it only tells apart files written at the same moment.
    std::sort(own.begin(), own.end(), [](const Own& a, const Own& b) {
        if (a.written != b.written) return a.written > b.written;
        return a.start > b.start;
    });
    for (std::size_t i = settings_.maximumNumberOfLogFiles; i < own.size(); ++i) {
        const std::string path = folder + "/" + own[i].name;
        // The current file stays even when it sorts past the limit, for instance when the others
        // carry later write times.
        if (path != path_) fs::remove(path, error);
    }
}

}  // namespace platform::log
