#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"
#include "tests/support/ProgramEnd.h"
#include "tests/support/TestEnvironment.h"

namespace {

// The environment is the main's to set, before the first thread: the programs' own test environments
// (a QApplication, umockdev's testbed: registered before main runs) are set up, then this last one, and
// from the first test on it stays as it is. In a death test's child too, which hears no listener.
class FrozenEnvironment final : public ::testing::Environment {
    void SetUp() override { testsupport::FreezeEnvironment(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Whatever a test forgets to put below its own folder lands here, never in the user's files. A death
    // test's child (the program run again by its test) may end as abruptly as its test asks (abort()
    // included): it keeps the places its parent gave it, and makes its temporary folders below them, which
    // the parent removes.
    const bool deathTestChild = std::any_of(argv + 1, argv + argc, [](const char* arg) {
        return std::string_view(arg).rfind("--gtest_internal_run_death_test", 0) == 0;
    });
    std::optional<testsupport::TemporaryFolder> places;
    if (!deathTestChild) {
        places.emplace();
        testsupport::UsePlacesBelow(places->Path());
    } else if (const char* home = std::getenv("HOME")) {
        const std::string temporary = std::filesystem::path(home).parent_path() / "temporary";
        std::error_code error;
        std::filesystem::create_directory(temporary, error);
        ::setenv("TMPDIR", temporary.c_str(), 1);
    }
    // The test's own thread plays the main thread; tests drive its run loop.
    platform::RunLoop::BindMainThread();
    platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new FrozenEnvironment);
    return testsupport::EndProgram(RUN_ALL_TESTS());
}
