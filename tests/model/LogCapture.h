#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"

// Captures every log line, at every level, for as long as it lives.
class LogCapture final : public LogOutput {
  public:
    LogCapture() {
        previous_ = Logger::LogLevel();
        Logger::SetIsLogEncrypted(false);
        Logger::setLogLevel(LogLevels::Trace);
        Logger::SetOutput(this);
    }
    ~LogCapture() override {
        Logger::SetOutput(nullptr);
        Logger::setLogLevel(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void AddLoger() override {}
    void Write(LogLevels level, const std::string& prepared) override {
        std::lock_guard guard(mutex_);
        // Lines arrive as " | " and the text.
        lines_.emplace_back(level, prepared.size() >= 3 ? prepared.substr(3) : prepared);
    }

    std::vector<std::string> Texts() const {
        std::lock_guard guard(mutex_);
        std::vector<std::string> texts;
        for (const auto& [level, text] : lines_)
            texts.push_back(text);
        return texts;
    }
    bool Has(LogLevels level, const std::string& text) const {
        std::lock_guard guard(mutex_);
        return std::find(lines_.begin(), lines_.end(), std::make_pair(level, text)) != lines_.end();
    }
    bool Has(const std::string& text) const {
        const auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    void Clear() {
        std::lock_guard guard(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevels, std::string>> lines_;
    LogLevels previous_ = LogLevels::Info;
};
