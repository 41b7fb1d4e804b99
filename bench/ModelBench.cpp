// Mapping the service's answers into records, against the bare JSON parse of the same text, and the
// link-up of a catalogue as it grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "model/Catalogue.h"
#include "platform/record/RecordJson.h"

namespace {

// The answer of GetDeviceSettingsDto with `count` records, as the service writes them.
std::string DeviceSettingsAnswer(int count) {
    // The array is put together by hand: a comma goes before each record but the first, and a
    // count of 0 gives "[]".
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ",";
        // Ids start at 1, and the same id also serves as the record's only core configuration: the
        // first record has DeviceSettingsId 1 and CoreConfigurationsIds [1].
        const std::string id = std::to_string(i + 1);
        // Some fields, such as VersionIntervalsString, hold JSON inside a JSON string. The raw
        // literals keep the backslashes, so the inner quotes arrive escaped and a bare parse sees
        // just one string there.
        text +=
            R"({"DeviceSettingsId":)" + id +
            R"(,"ApplySettingsOptionInt":1,"IsDisplayIfHIDDevice":true,"HasClearPairingMemory":true,)"
            R"("HasA2DPCfg":true,"HasMultipointCfg":false,"HasBackupRestore":true,"IsDefaultSettings":false,)"
            R"("IsEnabled":true,"DefaultA2DPChoiceInt":0,"DefaultMultipointChoiceInt":1,)"
            R"("VersionIntervalsString":"[{\"MinInterval\":{\"StringVersion\":\"1.0\"},\"MaxInterval\":{\"StringVersion\":\"2.0\"}}]",)"
            R"("DFUFileNameFormatString":"[[\"fw\",\"dfu\"]]","EraseFileNameFormatString":null,)"
            R"("TalvoButtonsEnabledString":"[{\"TalvoButtonId\":1,\"IsEnabled\":true}]",)"
            R"("DeviceOptionsEnabledString":"[]","A2DPOptionDescription":"Stream music over A2DP",)"
            R"("MultipointOptionDescription":"Two phones at once","ClearPairingMemoryOptionDescription":null,)"
            R"("RestoreOptionDescription":"Restore the backup","CoreConfigurationsIds":[)" +
            id + R"(],"TalvoButtonIds":[1,2,3],"DeviceOptionIds":[4,5]})";
    }
    return text + "]";
}

// The baseline. The text is built outside the loop, and the parsed value is a temporary, so
// freeing it is timed as well.
void BM_BareParse(benchmark::State& state) {
    const std::string text = DeviceSettingsAnswer(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareParse)->Arg(100000)->Unit(benchmark::kMillisecond);

// The mapping starts from the text, not from parsed JSON, so its time includes the parsing it
// needs. Both benchmarks count the bytes of the same text, so their rates compare directly.
void BM_MapDeviceSettings(benchmark::State& state) {
    const std::string text = DeviceSettingsAnswer(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(DeviceSettings::ListFromJsonText(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MapDeviceSettings)->Arg(100000)->Unit(benchmark::kMillisecond);

// Both in one run, so the ratio needs no arithmetic by the reader: mapping time over bare parse time.
void BM_MappingOverBareParse(benchmark::State& state) {
    const std::string text = DeviceSettingsAnswer(static_cast<int>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration parse{};
    Clock::duration map{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
        // One reading ends the parse and starts the mapping, so no time falls between the two.
        // Each result is a temporary that is gone before the next reading, so its release counts
        // towards the step that made it.
        const auto parsed = Clock::now();
        benchmark::DoNotOptimize(DeviceSettings::ListFromJsonText(text));
        const auto mapped = Clock::now();
        parse += parsed - start;
        map += mapped - parsed;
    }
    // A ratio of the summed times, not a mean of ratios: 2 s of parsing and 5 s of mapping over
    // all iterations give 2.5.
    state.counters["ratio"] = std::chrono::duration<double>(map) / std::chrono::duration<double>(parse);
}
BENCHMARK(BM_MappingOverBareParse)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A catalogue of `count` records spread over the linked kinds, each referring to a few others.
CatalogueLists SyntheticRead(int count) {
    CatalogueLists lists;
    // Eight kinds share the count equally: 1000 gives 125 of each. A remainder is dropped, so
    // arguments should be multiples of 8 for the count to be the true number of records. Below 8
    // the share is 0 and the loop does not run, which also keeps the remainders below from
    // dividing by zero.
    const int share = count / 8;
    // Three ids, each wrapped into 1 to share, so that they name records the loop makes. With a
    // share of 125, i = 124 and spread 1 give 125, 1 and 122. An id can come twice: i = 62 and
    // spread 1 give 63, 64 and 63.
    auto ids = [share](int i, int spread) {
        return std::vector<std::int64_t>{(i % share) + 1, ((i + spread) % share) + 1,
                                         ((i * 7 + 3) % share) + 1};
    };
    // Each round adds one record of every kind under the same id. The spreads differ from field to
    // field, so the two sides of a link need not agree: with a share of 125, model 1 names
    // configurations 1, 2 and 4, while configuration 2 names models 2, 4 and 11.
    for (int i = 0; i < share; ++i) {
        const std::int64_t id = i + 1;
        auto model = std::make_shared<DeviceModel>();
        model->DeviceModelId = id;
        model->CoreConfigurationsIds = ids(i, 1);
        lists.deviceModelsDto.push_back(model);

        auto configuration = std::make_shared<CoreConfiguration>();
        configuration->CoreConfigurationId = id;
        configuration->DeviceModelsIds = ids(i, 2);
        configuration->DeviceSettingsIds = ids(i, 3);
        configuration->FirmwaresIds = ids(i, 4);
        configuration->DriversIds = ids(i, 5);
        configuration->AdkVersionIntervalsIds = ids(i, 6);
        lists.coreConfigurationsDto.push_back(configuration);

        auto settings = std::make_shared<DeviceSettings>();
        settings->DeviceSettingsId = id;
        settings->CoreConfigurationsIds = ids(i, 7);
        settings->TalvoButtonIds = ids(i, 8);
        // No device options are added by this function, so these ids have no record here to point
        // at.
        settings->DeviceOptionIds = ids(i, 9);
        lists.deviceSettingsDto.push_back(settings);

        auto firmware = std::make_shared<Firmware>();
        firmware->FirmwareId = id;
        firmware->CoreConfigurationsIds = ids(i, 10);
        lists.firmwaresDto.push_back(firmware);

        auto driver = std::make_shared<Driver>();
        driver->DriverId = id;
        driver->CoreConfigurationsIds = ids(i, 11);
        lists.driversDto.push_back(driver);

        auto interval = std::make_shared<AdkVersionInterval>();
        interval->AdkVersionIntervalId = id;
        // An interval belongs to one configuration and one Adk, so it has single ids instead of
        // lists; as i is below share, both equal its own id.
        interval->CoreConfigurationId = (i % share) + 1;
        interval->AdkId = (i % share) + 1;
        lists.adkVersionIntervalsDto.push_back(interval);

        auto adk = std::make_shared<Adk>();
        adk->AdkId = id;
        adk->AdkVersionIntervalsIds = ids(i, 12);
        lists.adksDto.push_back(adk);

        auto button = std::make_shared<TalvoButton>();
        button->TalvoButtonId = id;
        button->DeviceSettingsIds = ids(i, 13);
        lists.talvoButtonsDto.push_back(button);
    }
    return lists;
}

void BM_Link(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    // Built once for all iterations and never moved from, as each iteration links a copy.
    const CatalogueLists read = SyntheticRead(count);
    for (auto _ : state) {
        state.PauseTiming();
        // Link is given its lists by move, so each iteration needs its own; the copying falls in
        // the paused stretch.
        CatalogueLists lists = read;  // the same records, linked afresh each time
        state.ResumeTiming();
        auto catalogue = Catalogue::Link(std::move(lists));
        benchmark::DoNotOptimize(catalogue.get());
        // Paused again before the catalogue is released, so that the time covers linking without
        // the teardown.
        state.PauseTiming();
        catalogue.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    // An inverted rate: the count is multiplied by the iterations and divided by the time, then
    // turned over into time per record. 100000 records linked in 50 ms come to 500 ns each. A
    // figure that stays level across the sizes means linear growth.
    state.counters["ns_per_record"] =
        benchmark::Counter(static_cast<double>(count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Three sizes, each ten times the last, give the linear fit points to work with; its reported
// error shows how far the linking strays from linear growth.
BENCHMARK(BM_Link)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
