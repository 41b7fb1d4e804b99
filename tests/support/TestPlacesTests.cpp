#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/store/Places.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Every place of the user's that the program or a child of it could write to is the test program's own:
// a fresh private folder each, below the temporary folder, never one the process was started with.
TEST(TestPlacesTest, EveryPlaceOfTheUsersIsAFreshFolderOfTheTestProgramsOwn) {
    const std::string temporary = std::filesystem::temp_directory_path().string() + "/corvane-test-";
    std::string root;
    for (const auto& [name, folderName] : testsupport::kUserPlaces) {
        const char* value = std::getenv(name);
        ASSERT_NE(value, nullptr) << name;
        const std::filesystem::path path(value);
        EXPECT_EQ(path.filename(), folderName) << name;
        EXPECT_EQ(path.string().rfind(temporary, 0), 0u) << name << "=" << value;
        if (root.empty()) root = path.parent_path().string();
        EXPECT_EQ(path.parent_path().string(), root) << name;
        struct stat info {};
        ASSERT_EQ(::stat(value, &info), 0) << name;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    }
    EXPECT_EQ(platform::store::HomeFolder(), root + "/home");
    EXPECT_EQ(platform::store::ConfigurationFolder(), root + "/config");
    EXPECT_EQ(platform::store::LibraryFolder(), root + "/data");
}

// What a library finds under `name` through the dynamic linker.
template <typename Function>
Function AsALibraryFindsIt(const char* name) {
    Function function = nullptr;
    void* symbol = ::dlsym(RTLD_DEFAULT, name);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

// Once the tests run, whatever changes the environment ends the test's process and names itself: the
// test's own call, and a library's, which the dynamic linker binds to the program's definitions.
TEST(FrozenEnvironmentTest, AChangeOnceTheTestsRunEndsTheProcessNamingTheCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(::setenv("CORVANE_FROZEN", "1", 1), "setenv\\(\"CORVANE_FROZEN\"\\) while the tests run");
    EXPECT_DEATH(AsALibraryFindsIt<int (*)(const char*)>("unsetenv")("HOME"),
                 "unsetenv\\(\"HOME\"\\) while the tests run");
    static char entry[] = "CORVANE_FROZEN=1";
    EXPECT_DEATH(AsALibraryFindsIt<int (*)(char*)>("putenv")(entry),
                 "putenv\\(\"CORVANE_FROZEN\"\\) while the tests run");
    EXPECT_DEATH(AsALibraryFindsIt<int (*)()>("clearenv")(), "clearenv\\(\\) while the tests run");
}

}  // namespace
