#pragma once

#include <string>
#include <string_view>

// Posts "<Class> <Method>(): Entering.." now and "<Class> <Method>(): Exiting." when it goes out of
// scope, as Trace lines of the native log front end.
class NativeTraceScope {
  public:
    NativeTraceScope(std::string_view className, std::string_view method);
    ~NativeTraceScope();
    NativeTraceScope(const NativeTraceScope&) = delete;
    NativeTraceScope& operator=(const NativeTraceScope&) = delete;

  private:
    std::string prefix_;
};
