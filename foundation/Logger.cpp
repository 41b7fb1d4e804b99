#include "foundation/Logger.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "foundation/GlobalInfo.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/store/KeptAside.h"

namespace {

std::atomic<std::int64_t> currentLevel{LogLevels::Info};
std::atomic<bool> encrypted{false};
std::atomic<LogOutput*> output{nullptr};
// An output taken away is never written to afterwards: each line counts itself under the epoch in
// which it took the output, and a change of output waits for the lines of the epoch it ends.
std::atomic<int> epoch{0};
std::atomic<int> writesUnderWay[2] = {0, 0};
std::mutex outputChange;

}  // namespace

Logger& Logger::SharedInstance() {
    static auto* instance = new Logger();
    return *instance;
}

void Logger::AddLoger() {
    static std::once_flag once;  // a second call must not double every native line
    std::call_once(once, [this] {
        platform::NotificationCenter::Default().AddObserver(
            "LogMessageNotification", [this](const platform::Notification& notification) {
                ProcessLogMessageNotification(notification);
            });
        if (LogOutput* out = output.load()) out->AddLoger();
        // A file of the user's kept aside before the log existed is named in it now.
        platform::store::SetKeptAsideReporter([](const std::string& line) { Logger::Error(line); });
    });
}

void Logger::ProcessLogMessageNotification(const platform::Notification& notification) {
    // Native posters always send both texts; anything else is dropped rather than guessed at.
    auto message = notification.Text("message");
    auto levelText = notification.Text("logLevel");
    if (!message || !levelText) return;
    std::int64_t raw = -1;
    const char* first = levelText->data();
    const char* last = first + levelText->size();
    auto [end, error] = std::from_chars(first, last, raw);
    if (error != std::errc() || end != last) return;
    auto level = LogLevels::FromRawValue(raw);
    if (!level) return;
    Write(*level, *message);
}

LogLevels Logger::LogLevel() {
    return *LogLevels::FromRawValue(currentLevel.load(std::memory_order_relaxed));
}

void Logger::setLogLevel(LogLevels level) { currentLevel.store(level.rawValue(), std::memory_order_relaxed); }

bool Logger::GetIsLogEncrypted() { return encrypted.load(std::memory_order_relaxed); }

void Logger::SetIsLogEncrypted(bool value) { encrypted.store(value, std::memory_order_relaxed); }

bool Logger::IsEnabled(LogLevels level) {
    return level == LogLevels::Fatal || currentLevel.load(std::memory_order_relaxed) >= level.rawValue();
}

std::string Logger::PrepareMessage(std::string_view message) {
    std::string prepared;
    if (GetIsLogEncrypted()) {
        prepared = " || ";
        prepared += GlobalInfo::SharedInstance().EncryptString(std::string(message));
    } else {
        prepared.reserve(message.size() + 3);
        prepared = " | ";
        prepared += message;
    }
    return prepared;
}

void Logger::Write(LogLevels level, std::string_view message) {
    if (!IsEnabled(level)) return;
    const std::string prepared = PrepareMessage(message);
    // Counted under an epoch that was still running once counted, so its end waits for this line.
    int taken = epoch.load();
    while (true) {
        ++writesUnderWay[taken];
        const int now = epoch.load();
        if (now == taken) break;
        --writesUnderWay[taken];
        taken = now;
    }
    if (LogOutput* out = output.load()) out->Write(level, prepared);
    --writesUnderWay[taken];
}

void Logger::SetOutput(LogOutput* out) {
    std::lock_guard guard(outputChange);
    output.store(out);
    const int ended = epoch.load();
    epoch.store(1 - ended);
    // The previous output may be destroyed once this returns.
    while (writesUnderWay[ended].load() > 0)
        std::this_thread::yield();
}

void Logger::Fatal(std::string_view message) { Write(LogLevels::Fatal, message); }
void Logger::Error(std::string_view message) { Write(LogLevels::Error, message); }
void Logger::Warn(std::string_view message) { Write(LogLevels::Warn, message); }
void Logger::Info(std::string_view message) { Write(LogLevels::Info, message); }
void Logger::Debug(std::string_view message) { Write(LogLevels::Debug, message); }
void Logger::Trace(std::string_view message) { Write(LogLevels::Trace, message); }

namespace {

void TraceLine(std::string_view className, std::string_view method, std::string_view suffix) {
    if (!Logger::IsEnabled(LogLevels::Trace)) return;
    std::string line;
    line.reserve(className.size() + method.size() + suffix.size() + 4);
    line.append(className).append(" ").append(method).append("(): ").append(suffix);
    Logger::Trace(line);
}

}  // namespace

TraceScope::TraceScope(std::string_view className, std::string_view method)
    : className_(className), method_(method) {
    TraceLine(className_, method_, "Entering..");
}

TraceScope::~TraceScope() { TraceLine(className_, method_, "Exiting."); }
