#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/dispatch/End.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogFramework.h"
#include "platform/store/Places.h"

int main(int argc, char** argv) {
    // The test's own thread plays the main thread; tests drive its run loop.
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // No thread of the program outlives main: exit's destructors would pull what they use from under
    // them. What a test left on the main run loop is not run.
    constexpr std::chrono::seconds kEnd{20};
    const bool ended = platform::http::HttpClient::StopShared(kEnd) &&
                       platform::EndDispatch(std::chrono::steady_clock::now() + kEnd);
    if (!ended) {
        std::fprintf(stderr,
                     "work still runs %lld s after the tests: the program ends without exit's destructors\n",
                     static_cast<long long>(kEnd.count()));
        platform::log::Framework::Flush();
        platform::ExitWithoutDestructors(status);
    }
    platform::log::Framework::End();
    return status;
}
