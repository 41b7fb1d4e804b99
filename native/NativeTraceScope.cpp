/*
 * Keeps the prefix built at entry, so the destructor posts a matching exit line on early returns
 * too.
 */
#include "native/NativeTraceScope.h"

#include "native/LoggerObjc.h"

NativeTraceScope::NativeTraceScope(std::string_view className, std::string_view method)
    : prefix_(std::string(className) + " " + std::string(method) + "(): ") {
    LoggerObjc::TraceObjc(prefix_ + "Entering..");
}

NativeTraceScope::~NativeTraceScope() { LoggerObjc::TraceObjc(prefix_ + "Exiting."); }
