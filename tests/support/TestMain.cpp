#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"
#include "tests/support/ProgramEnd.h"
#include "tests/support/TestEnvironment.h"

int main(int argc, char** argv) {
    // Whatever a test forgets to put below its own folder lands here, never in the user's files.
    const testsupport::TemporaryFolder places;
    testsupport::UsePlacesBelow(places.Path());
    // The test's own thread plays the main thread; tests drive its run loop.
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    ::testing::InitGoogleMock(&argc, argv);
    return testsupport::EndProgram(RUN_ALL_TESTS());
}
