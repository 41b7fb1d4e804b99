#pragma once

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/LogFramework.h"

namespace platform::log {

// Writes lines to the current file of a folder, starts a new file when the current one is too big or
// too old, and keeps only the newest of its own files (never touching other files of the folder).
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RollingFileSink(std::shared_ptr<LogFileManager> manager, RollingSettings settings);
    ~RollingFileSink() override;

    std::string CurrentPath();
    // Barriers travel through the writer queue; the sink marks each one done when it reaches it.
    void WaitForBarrier(std::uint64_t ticket);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void OpenCurrentLocked(std::size_t incoming);
    void StartNewFileLocked();
    void DeleteOldFilesLocked();
    void FormatTime(const spdlog::details::log_msg& msg, std::string& out);

    std::shared_ptr<LogFileManager> manager_;
    RollingSettings settings_;
    std::FILE* file_ = nullptr;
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
