#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "updates/helper/DriverHelper.h"

int main(int argc, char** argv) {
    // What the helper creates is readable by all and writable by its owner alone, whatever the caller's
    // umask was.
    ::umask(022);
    DriverHelper::Invocation invocation;
    invocation.user = ::getuid();
    invocation.effectiveUser = ::geteuid();
    // pkexec sets PKEXEC_UID to the user it authorised. A direct start that sets it itself gains
    // nothing: it still runs with the caller's own rights, which cannot write the system driver folder.
    if (const char* caller = std::getenv("PKEXEC_UID")) {
        const auto uid = DriverHelper::ParseUid(caller);
        if (!uid || invocation.effectiveUser != 0) {
            std::cerr << "corvane-driver-helper: PKEXEC_UID is set, but not by pkexec\n";
            return DriverHelper::kUsage;
        }
        invocation.pkexecCaller = uid;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return DriverHelper::Main(arguments, invocation, std::cerr);
}
