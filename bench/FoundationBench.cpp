// Version comparisons and settings reads: both sit on hot paths (every firmware check compares
// versions against interval lists; every timer and window reads several settings).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/GlobalInfo.h"
#include "foundation/Message.h"
#include "foundation/Version.h"
#include "foundation/VersionInterval.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"

namespace {

// Both versions are parsed before the loop, so only the comparison is timed. The texts agree in
// 104 and 1 and part ways in the last place, 12 against 13b, so a comparison going part by part
// has to reach the end.
void BM_VersionIsVersionUpdated(benchmark::State& state) {
    const auto current = Version::initWithVersion("104.1.12");
    const auto published = Version::initWithVersion("104.1.13b");
    for (auto _ : state)
        benchmark::DoNotOptimize(Version::IsVersionUpdated(current, published));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionIsVersionUpdated);

// The same comparison, with last parts that are letters outside ASCII, so neither digits nor plain
// ASCII order can settle it. The difference from the benchmark above is what such text costs.
void BM_VersionIsVersionUpdatedNonLatin(benchmark::State& state) {
    const auto current = Version::initWithVersion("1.2.é");
    const auto published = Version::initWithVersion("1.2.ü");
    for (auto _ : state)
        benchmark::DoNotOptimize(Version::IsVersionUpdated(current, published));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionIsVersionUpdatedNonLatin);

// The right-hand version is the single letter x instead of numbers; it is parsed once, outside the
// timing.
void BM_VersionWildcardLessOrEqual(benchmark::State& state) {
    const auto version = Version::initWithVersion("2.0.7");
    const auto wildcard = Version::initWithVersion("x");
    for (auto _ : state)
        benchmark::DoNotOptimize(Version::IsLessOrEqual(version, wildcard));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionWildcardLessOrEqual);

// Interval i runs from i.0 to i.9, so the intervals do not overlap and a version such as 15.5 fits
// just one of them.
void BM_VersionInIntervals(benchmark::State& state) {
    std::vector<std::shared_ptr<VersionInterval>> intervals;
    for (int i = 0; i < state.range(0); ++i) {
        intervals.push_back(
            VersionInterval::initWithMinInterval(std::to_string(i) + ".0", std::to_string(i) + ".9"));
    }
    // The version lies in the last interval: with 16 intervals it is 15.5, inside 15.0 to 15.9, so
    // a search from the front passes 15 misses first. The argument must be at least 1 for the text
    // to be a sensible version.
    const auto version = Version::initWithVersion(std::to_string(state.range(0) - 1) + ".5");
    for (auto _ : state)
        benchmark::DoNotOptimize(VersionInterval::IsVersionInIntervals(version, intervals));
    // One pass counts as range(0) items, which makes the rate one per interval. That holds only
    // while the match stays in the last interval.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VersionInIntervals)->Arg(1)->Arg(16)->Arg(128);

// The settings live below a temporary folder for the run.
class SettingsFolder {
  public:
    // The process id keeps two runs at the same time out of each other's folder. Reopen comes
    // last, once the root is redirected and both subfolders exist; reopened earlier, the settings
    // would not belong to this folder.
    SettingsFolder() {
        root_ = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "config");
        std::filesystem::create_directories(root_ / "data");
        platform::store::SetRootForTesting(root_.string());
        platform::store::UserDefaults::Standard().Reopen();
    }
    // The root override is taken off before the folder goes. The error_code form of remove_all
    // reports a failure through its argument instead of throwing, which a destructor must not do.
    ~SettingsFolder() {
        platform::store::SetRootForTesting(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    // The destructor deletes this whole tree, so it must stay a folder made for the run alone.
    std::filesystem::path root_;
};

// Nothing is stored first, so the getter is timed on a setting that the new folder does not hold.
// The library may call the function several times to settle its iteration count, and each call
// gets a new folder.
void BM_SettingIntegerAbsent(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    for (auto _ : state)
        benchmark::DoNotOptimize(info.DatabaseCheckTimeout());
}
BENCHMARK(BM_SettingIntegerAbsent);

void BM_SettingIntegerStored(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    // Stored once before the loop, so the write is not timed; the gap to the benchmark above is
    // the cost of finding a stored value.
    info.SetDatabaseCheckTimeout(120);
    for (auto _ : state)
        benchmark::DoNotOptimize(info.DatabaseCheckTimeout());
}
BENCHMARK(BM_SettingIntegerStored);

// Every iteration reads the whole map back. No item count is set, so the time is for all entries
// together and the runs with 2 and 32 show how it grows.
void BM_SettingJsonMap(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    std::map<std::string, std::shared_ptr<Version>> drivers;
    for (int i = 0; i < state.range(0); ++i)
        drivers["Driver " + std::to_string(i)] = Version::initWithVersion("2.9." + std::to_string(i));
    info.SetInstalledDriverVersions(drivers);
    for (auto _ : state)
        benchmark::DoNotOptimize(info.InstalledDriverVersions());
}
BENCHMARK(BM_SettingJsonMap)->Arg(2)->Arg(32);

// Each name carries a version for two modes, so the argument 32 means 64 versions to read back per
// iteration.
void BM_SettingBracketText(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    GlobalInfo::LastFirmwareVersionMap map;
    for (int i = 0; i < state.range(0); ++i) {
        // The two modes get different versions, 1.3 and 2.3 for "Talvo 3", so no entry repeats
        // another. The first subscript creates the inner map and the one below adds to it.
        map["Talvo " + std::to_string(i)][ModeType::USB_8670] =
            Version::initWithVersion("1." + std::to_string(i));
        map["Talvo " + std::to_string(i)][ModeType::HID_8670] =
            Version::initWithVersion("2." + std::to_string(i));
    }
    info.SetLastFirmwareVersions(map);
    for (auto _ : state)
        benchmark::DoNotOptimize(info.LastFirmwareVersions());
}
BENCHMARK(BM_SettingBracketText)->Arg(2)->Arg(32);

void BM_SettingConfigFile(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    // The SettingsFolder above has to exist before LibraryFolder is asked, since its constructor
    // is what redirects the root.
    const std::string configFolder = platform::store::LibraryFolder() + "/Corvane/Corvane Updater/config";
    std::filesystem::create_directories(configFolder);
    // The file is written once, before the loop, so the timing covers only the getter.
    platform::store::WriteFileAtomically(
        configFolder + "/Config.plist",
        platform::store::PropertyListXml(
            {{"ServerAddress", std::string("https://x")}, {"ClientType", std::string("0")}}));
    for (auto _ : state)
        benchmark::DoNotOptimize(info.ServerAddress());
}
BENCHMARK(BM_SettingConfigFile);

void BM_SettingWrite(benchmark::State& state) {
    SettingsFolder folder;
    auto& info = GlobalInfo::SharedInstance();
    // Raised before each write, so the stored number is 1, 2, 3 and so on; no iteration repeats
    // the value before it, and a write cannot be skipped as unchanged.
    std::int64_t value = 0;
    for (auto _ : state)
        info.SetExceptionCounter(++value);
}
BENCHMARK(BM_SettingWrite);

// The two placeholders are filled in order, giving "Corvane Updater 104.2.0 is available." The
// argument list is built inside the loop and so is part of the time.
void BM_MessageFormat(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Message::Format("%@ %@ is available.", {"Corvane Updater", "104.2.0"}));
}
BENCHMARK(BM_MessageFormat);

}  // namespace
