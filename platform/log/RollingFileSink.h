#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/LogFramework.h"

namespace platform::log {

// Writes lines to the current file of a folder, starts a new file when the current one is too big or
// too old, and keeps only the last written of its own files (never touching other files of the
// folder). Files are the user's alone (0600). A line reaches the file once the writer has nothing more
// queued, and at the latest with the first line written a second after the last flush.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // `writerIdle` tells whether no more lines wait for the writer; without it every line is flushed.
    RollingFileSink(std::shared_ptr<LogFileManager> manager, RollingSettings settings,
                    std::function<bool()> writerIdle = {});
    ~RollingFileSink() override;

    std::string CurrentPath();
    // Barriers travel through the writer queue; the sink marks each one done when it reaches it.
    // Whether it did within `longest`.
    bool WaitForBarrier(std::uint64_t ticket, std::chrono::milliseconds longest);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void OpenCurrentLocked(std::size_t incoming);
    void StartNewFileLocked();
    void DeleteOldFilesLocked();
    void FormatTime(const spdlog::details::log_msg& msg, std::string& out);
    std::FILE* OpenPrivate(const std::string& path);
    void FlushLocked();

    std::shared_ptr<LogFileManager> manager_;
    RollingSettings settings_;
    std::function<bool()> writerIdle_;
    std::FILE* file_ = nullptr;
    bool unflushed_ = false;
    TimePoint lastFlush_{};
    std::string path_;
    std::uint64_t size_ = 0;
    WallTime started_{};
    std::string line_;

    std::time_t cachedSecond_ = -1;
    char cachedPrefix_[24] = {};

    std::mutex barrierMutex_;
    std::condition_variable barrierDone_;
    std::uint64_t lastBarrier_ = 0;
    std::string currentPathCopy_;
};

}  // namespace platform::log
