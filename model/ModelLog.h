#pragma once

#include <string>
#include <string_view>

#include "foundation/Logger.h"

// Log lines of the records, whose method names carry their argument in the brackets
// ("DeviceModel GetCoreConfiguration(devModel)"), which TraceScope cannot spell.
namespace ModelLog {

// "<prefix>: <text>" at `level`, built only when the level is written.
void Line(LogLevels level, std::string_view prefix, std::string_view text);

// "<prefix>: Entering.." now and "<prefix>: Exiting." when the scope ends.
class Scope {
  public:
    explicit Scope(std::string_view prefix) : prefix_(prefix) {
        Line(LogLevels::Trace, prefix_, "Entering..");
    }
    ~Scope() { Line(LogLevels::Trace, prefix_, "Exiting."); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    void Debug(std::string_view text) const { Line(LogLevels::Debug, prefix_, text); }
    void Warn(std::string_view text) const { Line(LogLevels::Warn, prefix_, text); }

  private:
    std::string_view prefix_;
};

}  // namespace ModelLog
