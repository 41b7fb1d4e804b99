// The environment once the tests run (FreezeEnvironment): this program's setenv, unsetenv, putenv and
// clearenv stand in front of the C library's for every call through the dynamic linker, GLib's g_setenv
// and Qt's qputenv included, and end the process once it is frozen.
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "tests/support/TestEnvironment.h"

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace {

std::atomic<bool> frozen{false};

// The C library's definition of `name`, which this program's stands in front of.
template <typename Function>
Function Library(const char* name) {
    void* symbol = ::dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof symbol == sizeof function);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

// `variable`: the one the call changes; none for clearenv.
void RefuseOnceFrozen(const char* call, std::optional<std::string_view> variable) {
    if (!frozen.load()) return;
    const std::string_view name = variable.value_or("");
    char line[512];
    const int length = std::snprintf(
        line, sizeof line,
        "%s(%s%.*s%s) while the tests run: other threads read the environment without a lock. Set it in the "
        "tests' main before the first thread, or give the code what it needs another way (a child's own "
        "environment, testsupport::EnvironmentStandIn). The caller:\n",
        call, variable ? "\"" : "", static_cast<int>(std::min<std::size_t>(name.size(), 100)), name.data(),
        variable ? "\"" : "");
    if (length > 0) (void)!::write(STDERR_FILENO, line, std::min<std::size_t>(length, sizeof line - 1));
    if (__sanitizer_print_stack_trace) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    }
    std::abort();
}

}  // namespace

namespace testsupport {

void FreezeEnvironment() { frozen = true; }

}  // namespace testsupport

extern "C" int setenv(const char* name, const char* value, int replace) noexcept {
    RefuseOnceFrozen("setenv", name);
    static const auto library = Library<int (*)(const char*, const char*, int)>("setenv");
    return library(name, value, replace);
}

extern "C" int unsetenv(const char* name) noexcept {
    RefuseOnceFrozen("unsetenv", name);
    static const auto library = Library<int (*)(const char*)>("unsetenv");
    return library(name);
}

extern "C" int putenv(char* entry) noexcept {
    const std::string_view whole(entry);
    RefuseOnceFrozen("putenv", whole.substr(0, whole.find('=')));
    static const auto library = Library<int (*)(char*)>("putenv");
    return library(entry);
}

extern "C" int clearenv() noexcept {
    RefuseOnceFrozen("clearenv", std::nullopt);
    static const auto library = Library<int (*)()>("clearenv");
    return library();
}
