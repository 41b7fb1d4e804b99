// Records are coded on the pool's threads up to the program's very end. A library that calls exit() (Qt,
// when its display goes away) starts that end from exit's handlers, which run newest first, so what the
// record field tables hold must still be there while the end waits for the pool: the tables are first
// made on the pool after the exit guard, as in the application. The end is for good, so the case runs
// in a child process of its own (a death test); the sanitizers end that child at their first report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/VersionInterval.h"
#include "model/Driver.h"
#include "platform/dispatch/Queue.h"
#include "platform/end/ProgramEnd.h"
#include "tests/support/TestEnvironment.h"

namespace {

using testsupport::Eventually;

// As the service sends them: a value other than its default in every field that is checked, and a
// record (the interval's versions) inside another.
constexpr const char* kDriver =
    R"({"DriverId": 7, "Name": "Zyr Generic driver", "Is64BitDriver": true, "IsEnabled": true,)"
    R"( "VersionString": "2.9.2", "CoreConfigurationsIds": [1, 2]})";
constexpr const char* kInterval =
    R"({"VersionData": {"StringVersion": "2.9.2"}, "MinInterval": {"StringVersion": "2.0"},)"
    R"( "MaxInterval": {"StringVersion": "3.1"}})";

bool DriverIsWhole(const Driver& driver) {
    return driver.DriverId == 7 && driver.Name == "Zyr Generic driver" && driver.Is64BitDriver &&
           driver.IsEnabled && driver.VersionString == "2.9.2" &&
           driver.CoreConfigurationsIds == std::vector<std::int64_t>{1, 2};
}

bool IntervalIsWhole(const VersionInterval& interval) {
    const auto text = [](const std::shared_ptr<Version>& version) {
        return version ? version->StringVersion : std::nullopt;
    };
    return text(interval.VersionData) == "2.9.2" && text(interval.MinInterval) == "2.0" &&
           text(interval.MaxInterval) == "3.1";
}

// Decodes each record from the service's text, codes it back and decodes that; whether every field
// came back as it was sent.
bool CodeOnce() {
    const auto driver = Driver::FromJsonText(std::string(kDriver));
    const auto interval = VersionInterval::FromJsonText(std::string(kInterval));
    return DriverIsWhole(*driver) && DriverIsWhole(*Driver::FromJsonText(driver->ToJsonText(false))) &&
           IntervalIsWhole(*interval) &&
           IntervalIsWhole(*VersionInterval::FromJsonText(interval->ToJsonText(false)));
}

[[noreturn]] void ExitWhileThePoolCodesRecords() {
    constexpr int kCoders = 4;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> rounds{0}, wrong{0};
    // The guard first, before any thread starts, as the application makes it.
    const platform::EndOnExit guard([&](int status) {
        platform::EndSteps steps;
        // The handlers of exit made after the guard have run by now: the coders go round a few more
        // times before they are told to stop (a wait that runs out skips the last step).
        steps.first.push_back({"the coders", [&](std::chrono::milliseconds) {
                                   const std::int64_t atTheEnd = rounds.load();
                                   const bool wentRound =
                                       Eventually([&] { return rounds.load() >= atTheEnd + 8 * kCoders; });
                                   stop = true;
                                   return wentRound;
                               }});
        steps.last.push_back({"the count", [&](std::chrono::milliseconds) {
                                  std::fprintf(stderr, "records coded wrong: %lld\n",
                                               static_cast<long long>(wrong.load()));
                                  return true;
                              }});
        return platform::EndProgram(status, testsupport::kPatience, steps);
    });
    for (int i = 0; i < kCoders; ++i) {
        platform::GlobalQueue().Async([&] {
            while (!stop) {
                if (!CodeOnce()) ++wrong;
                ++rounds;
            }
        });
    }
    Eventually([&] { return rounds.load() >= kCoders; });
    std::exit(3);
}

TEST(RecordsAtTheEnd, RecordsCodedOnThePoolWhileALibraryCallsExitComeBackWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The one end ran to its last step with exit's status, and no record came back with defaults.
    EXPECT_EXIT(ExitWhileThePoolCodesRecords(), ::testing::ExitedWithCode(3), "records coded wrong: 0\n");
}

}  // namespace
