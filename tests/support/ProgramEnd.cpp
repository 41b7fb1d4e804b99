#include "tests/support/ProgramEnd.h"

#include <cstdio>

#include "platform/dispatch/End.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogFramework.h"

namespace testsupport {

int EndProgram(int status, std::chrono::seconds patience) {
    const bool ended = platform::http::HttpClient::StopShared(patience) &&
                       platform::EndDispatch(std::chrono::steady_clock::now() + patience);
    if (!ended) {
        std::fprintf(stderr,
                     "work still runs %lld s after the end: the program ends without exit's destructors\n",
                     static_cast<long long>(patience.count()));
        platform::log::Framework::Flush();
        platform::ExitWithoutDestructors(status);
    }
    platform::log::Framework::End();
    return status;
}

}  // namespace testsupport
