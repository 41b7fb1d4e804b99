#pragma once

#include <algorithm>
#include <functional>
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
        std::function<void()> action;
        {
            std::lock_guard guard(mutex_);
            // Lines arrive as " | " and the text.
            lines_.emplace_back(level, prepared.size() >= 3 ? prepared.substr(3) : prepared);
            if (onceAt_ && prepared.find(onceAtPart_) != std::string::npos)
                action = std::exchange(onceAt_, nullptr);
        }
        if (action) action();
    }
    // Runs `action` once, on the thread that writes it and before that thread goes on, at the first line
    // from now on that holds `part`.
    void OnceAt(std::string part, std::function<void()> action) {
        std::lock_guard guard(mutex_);
        onceAtPart_ = std::move(part);
        onceAt_ = std::move(action);
    }
    // How many lines hold `part`.
    std::size_t Count(const std::string& part) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
            return line.second.find(part) != std::string::npos;
        }));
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
    std::string onceAtPart_;
    std::function<void()> onceAt_;
    LogLevels previous_ = LogLevels::Info;
};
