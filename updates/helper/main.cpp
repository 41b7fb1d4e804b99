#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "updates/helper/DriverHelper.h"

int main(int argc, char** argv) {
    // pkexec sets PKEXEC_UID. A direct start that sets it itself gains nothing: it still runs with the
    // caller's own rights, which cannot write the system driver folder.
    const bool startedByPkexec = std::getenv("PKEXEC_UID") != nullptr;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return DriverHelper::Main(arguments, startedByPkexec, std::cerr);
}
