// The service client's whole path: a full read of a large catalogue from an HTTPS server on loopback
// (requests, mapping, link-up, settings), and the link-up with and without the mapping as the
// catalogue grows. Peak memory is each case's own (CasePeakMemory.h).
//
// The server keeps its connections open as a real service does; the cases named
// OneRequestPerConnection have it close each after its request, so every request pays a connection
// and a (resumed) TLS handshake. The counters give the server's handshakes per iteration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchMain.h"
#include "bench/CasePeakMemory.h"
#include "foundation/GlobalDefinitions.h"
#include "foundation/GlobalInfo.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/store/Places.h"
#include "platform/store/UserDefaults.h"
#include "service/FWServerData.h"
#include "service/ServiceSettings.h"
#include "tests/support/HttpsFixtureServer.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr char kPrefix[] = "/DeviceStorageService.svc/json/";

// Ids({3, 4}) gives "[3,4]" and an empty list gives "[]". The text starts as the bare bracket, so
// a size above 1 means that an id has been written and a comma is due.
std::string Ids(std::initializer_list<long> ids) {
    std::string text = "[";
    for (long id : ids) {
        if (text.size() > 1) text += ",";
        text += std::to_string(id);
    }
    return text + "]";
}

// The value is a JSON string that itself holds JSON, so the outer quotes are part of it and the
// inner ones are escaped. The record builders append it straight after a colon and must not quote
// it again.
const std::string kInterval =
    R"("[{\"MinInterval\":{\"StringVersion\":\"1.0\"},\"MaxInterval\":{\"StringVersion\":\"x\"}}]")";

// One answer per catalogue operation (the array inside the service's wrapper), about `total` records in
// all, linked to each other the way the service's records are.
struct Catalogue {
    // Keyed by operation name and holding the bare array. BM_FullReadOverLoopback adds the
    // "...Result" wrapper for its server, while MapAnswers hands the array over as it is.
    std::map<std::string, std::string> arrays;
    long records = 0;
    std::size_t bytes = 0;

    // The lower bound of 1 keeps the divisors of the modulo links below from being zero, and lets
    // i % n + 1 name an id from 1 to n however small `total` is. The record count is near `total`,
    // not equal to it: 1000 gives 950 records, 910 of them scaled and 40 from the three fixed
    // counts.
    explicit Catalogue(long total) {
        const long models = std::max(1L, total / 10), configurations = 2 * models;
        const long settings = std::max(1L, total / 10), firmwares = std::max(1L, total / 10);
        const long adks = std::max(1L, total / 20), intervals = std::max(1L, total / 10);
        const long buttons = std::max(1L, total / 20), options = std::max(1L, total / 20);
        const long help = std::max(1L, total / 40), flash = std::max(1L, total / 40);
        const long drivers = std::max(1L, total / 100), systems = 10, appSettings = 20, updates = 10;

        // Model i owns configurations 2i-1 and 2i, which is why there are twice as many
        // configurations as models. Model 2 names 3 and 4, and (i + 1) / 2 in the next block leads
        // both back to 2. Change either formula only together with the other.
        Add("GetDeviceModelsDto", models, [&](long i) {
            return R"({"DeviceModelId":)" + std::to_string(i) + R"(,"Name":"Zyr Model )" + std::to_string(i) +
                   R"(","ReleasedName":"Model )" + std::to_string(i) +
                   R"(","IsEnabled":true,"FriendlyNamesString":"[\"Model\"]","CoreConfigurationsIds":)" +
                   Ids({2 * i - 1, 2 * i}) + "}";
        });
        // The remainders spread the links over the smaller collections and wrap at their ends:
        // with 100 firmwares, configuration 99 names firmwares 100 and 1. ProductId is kept within
        // 16 bits; the largest catalogue run here has 20000 configurations, so the ids do not
        // repeat.
        Add("GetCoreConfigurationsDto", configurations, [&](long i) {
            return R"({"CoreConfigurationId":)" + std::to_string(i) + R"(,"VendorId":2578,"ProductId":)" +
                   std::to_string(i % 65536) + R"(,"ModeInt":)" + std::to_string(1 + i % 3) +
                   R"(,"DeviceModelsIds":)" + Ids({(i + 1) / 2}) + R"(,"DeviceSettingsIds":)" +
                   Ids({i % settings + 1}) + R"(,"FirmwaresIds":)" +
                   Ids({i % firmwares + 1, (i + 1) % firmwares + 1}) + R"(,"DriversIds":)" +
                   Ids({i % drivers + 1}) + R"(,"AdkVersionIntervalsIds":)" + Ids({i % intervals + 1}) + "}";
        });
        Add("GetDeviceSettingsDto", settings, [&](long i) {
            return R"({"DeviceSettingsId":)" + std::to_string(i) +
                   R"(,"ApplySettingsOptionInt":1,"HasA2DPCfg":true,"HasMultipointCfg":true,"IsEnabled":true,)"
                   R"("VersionIntervalsString":)" +
                   kInterval + R"(,"CoreConfigurationsIds":)" + Ids({i % configurations + 1}) +
                   R"(,"TalvoButtonIds":)" + Ids({i % buttons + 1, (i + 1) % buttons + 1}) +
                   R"(,"DeviceOptionIds":)" + Ids({i % options + 1}) + "}";
        });
        // Version strings repeat after a hundred records: firmware 100 is "1.0" and firmware 101
        // is "1.1", as firmware 1 is. The ids are what tell the records apart.
        Add("GetFirmwareBasedOnClientTypeDto", firmwares, [&](long i) {
            return R"({"FirmwareId":)" + std::to_string(i) + R"(,"Name":"Firmware )" + std::to_string(i) +
                   R"(","EraseName":"erase","IsEnabled":true,"VersionString":"1.)" + std::to_string(i % 100) +
                   R"(","VersionIntervalsString":)" + kInterval + R"(,"CoreConfigurationsIds":)" +
                   Ids({i % configurations + 1}) + "}";
        });
        Add("GetAdkDto", adks, [&](long i) {
            return R"({"AdkId":)" + std::to_string(i) + R"(,"IsEnabled":true,"VersionString":"3.)" +
                   std::to_string(i % 10) + R"(","AdkVersionIntervalsIds":)" + Ids({i % intervals + 1}) + "}";
        });
        Add("GetAdkVersionIntervalsDto", intervals, [&](long i) {
            return R"({"AdkVersionIntervalId":)" + std::to_string(i) + R"(,"VersionIntervalString":)" +
                   kInterval + R"(,"CoreConfigurationId":)" + std::to_string(i % configurations + 1) +
                   R"(,"AdkId":)" + std::to_string(i % adks + 1) + "}";
        });
        Add("GetTalvoButtonDto", buttons, [&](long i) {
            return R"({"TalvoButtonId":)" + std::to_string(i) + R"(,"Name":"Button )" + std::to_string(i) +
                   R"(","IsEnabled":true,"DeviceSettingsIds":)" + Ids({i % settings + 1}) + "}";
        });
        // Uses the same count as the buttons and the same i for TalvoButtonId, so each button has
        // exactly one Chinese record. The options below are paired in the same way.
        Add("GetTalvoButtonChineseDto", buttons, [&](long i) {
            return R"({"TalvoButtonId":)" + std::to_string(i) + R"(,"TalvoButtonChineseId":)" +
                   std::to_string(i) + R"(,"Name":"按钮"})";
        });
        Add("GetDeviceOptionBasedOnClientTypeDto", options, [&](long i) {
            return R"({"DeviceOptionId":)" + std::to_string(i) + R"(,"Name":"Option )" + std::to_string(i) +
                   R"(","IsEnabled":true,"DeviceSettingsIds":)" + Ids({i % settings + 1}) + "}";
        });
        Add("GetDeviceOptionChineseDto", options, [&](long i) {
            return R"({"DeviceOptionChineseId":)" + std::to_string(i) + R"(,"DeviceOptionId":)" +
                   std::to_string(i) + R"(,"NameChinese":"选项"})";
        });
        // DeviceModelId is i itself, without a remainder. That holds because the help count, total
        // / 40 or 1, does not exceed the model count, total / 10 or 1.
        Add("GetDFUHelpDocumentChineseDto", help, [&](long i) {
            return R"({"DeviceModelId":)" + std::to_string(i) + R"(,"DFUHelpDocumentChineseId":)" +
                   std::to_string(i) + R"(,"DFUHelpChineseDocument":[123,92,114,116,102,49,125]})";
        });
        // FirmwareId is i as well, so the flash count must stay at or below the firmware count for
        // each link to find its record.
        Add("GetExternalFlashFirmwareDto", flash, [&](long i) {
            return R"({"ExternalFlashFirmwareId":)" + std::to_string(i) + R"(,"FirmwareId":)" +
                   std::to_string(i) + R"(,"Name":"EF )" + std::to_string(i) + R"("})";
        });
        Add("GetDriverDto", drivers, [&](long i) {
            return R"({"DriverId":)" + std::to_string(i) + R"(,"Name":"Driver )" + std::to_string(i) +
                   R"(","VersionString":"3.0.)" + std::to_string(i) + R"(","CoreConfigurationsIds":)" +
                   Ids({i % configurations + 1}) + R"(,"OperatingSystemsIds":[1]})";
        });
        // System i takes application settings 2i-1 and 2i and update i, so the fixed counts 10, 20
        // and 10 belong together. System 1 is version 10.11, the same numbers that Installation
        // sets in GlobalInfo. All systems name driver 1, which exists at any size.
        Add("GetOSDto", systems, [&](long i) {
            return R"({"OSId":)" + std::to_string(i) + R"(,"Name":"System )" + std::to_string(i) +
                   R"(","MajorVersion":10,"MinorVersion":)" + std::to_string(10 + i) +
                   R"(,"OSTypeInt":2,"DriversIds":[1],"ApplicationsSettingsIds":)" + Ids({2 * i - 1, 2 * i}) +
                   R"(,"ApplicationUpdatesIds":)" + Ids({i}) + "}";
        });
        Add("GetApplicationSettingsDto", appSettings, [&](long i) {
            return R"({"ApplicationSettingsId":)" + std::to_string(i) +
                   R"(,"ProductVersionTypeInt":3,"IsEnabled":true,"Priority":)" + std::to_string(i) +
                   R"(,"DatabaseCheckOption":900,"DriverUpdateCheckOption":3600,"LogLevelInt":3,)"
                   R"("VersionIntervalsString":)" +
                   kInterval + R"(,"OperatingSystemsIds":)" + Ids({(i + 1) / 2}) + "}";
        });
        Add("GetApplicationUpdateDto", updates, [&](long i) {
            return R"({"ApplicationUpdateId":)" + std::to_string(i) +
                   R"(,"ProductVersionTypeInt":3,"VersionString":"104.)" + std::to_string(i) +
                   R"(.0","OperatingSystemsIds":)" + Ids({i}) + "}";
        });
    }

    // Calls `record` with the ids 1 to `count`, the numbering that the link formulas rely on, and
    // joins the results into one array. Each operation may be added once: a second call would
    // replace its array but still add to both totals.
    template <typename Record>
    void Add(const std::string& operation, long count, Record record) {
        std::string text = "[";
        for (long i = 1; i <= count; ++i) {
            if (i > 1) text += ",";
            text += record(i);
        }
        text += "]";
        records += count;
        // The size has to be taken before the text is moved into the map. It counts the bare
        // array, without the wrapper that the server's answer has.
        bytes += text.size();
        arrays[operation] = std::move(text);
    }
};

// Every place below a temporary folder, the settings of a fresh installation pointing at `server`.
class Installation {
  public:
    Installation() {
        // The root is redirected before any folder is made and before the defaults are reopened.
        // The defaults are a shared object, so without the reopening a case could go on with those
        // of the case before it.
        platform::store::SetRootForTesting(root_.Path());
        for (const char* folder : {"/home", "/data", "/config"})
            std::filesystem::create_directories(root_.Path() + folder);
        platform::store::SetResourcesFolderForTesting(std::string(CORVANE_SOURCE_DIR) + "/resources");
        platform::store::UserDefaults::Standard().Reopen();
        GlobalDefinitions::CreateApplicationFolders();
        // GlobalInfo is shared by the whole process, so these values are set again for each case.
        // The server's address is not among them: the cases that make requests set it once they
        // have their server.
        auto& info = GlobalInfo::SharedInstance();
        info.SetIsFirstLaunch();
        info.SetMajorVersion(10);
        info.SetMinorVersion(11);
        info.SetIsCollectStatistics(false);
        const auto& certificates = testsupport::TestCertificates::Shared();
        ServiceSettings::SetServerCAFile(certificates.caCertificate);
        ServiceSettings::SetClientIdentityFile(certificates.clientP12);
        ServiceSettings::SetClientIdentityPassPhrase(certificates.clientP12Password);
    }

  private:
    // The cases declare their Installation before the client. Locals are destroyed in reverse
    // order, so the folder object outlives the client that works below it.
    testsupport::TemporaryFolder root_;
};

// What a read maps: each operation's answer, through the client's own mapping.
void MapAnswers(FWServerData& client, const Catalogue& catalogue) {
    const std::string server = GlobalInfo::SharedInstance().ServerAddress();
    const std::string dto = client.DtoString();
    const std::string clientType = "/" + GlobalInfo::SharedInstance().ClientType();
    for (const auto& [operation, array] : catalogue.arrays) {
        // Operations with this text in their names, here the firmwares and the device options, get
        // the client type as a further path segment. A new operation of that kind is recognised by
        // its name alone.
        const bool byClient = operation.find("BasedOnClientType") != std::string::npos;
        client.SaveDtoResult(server + kPrefix + operation + dto + (byClient ? clientType : ""), array);
    }
}

// Expects a server that lives as long as one run of the case, since its totals are divided by that
// run's iterations. With 30 handshakes, 28 of them resumed, over 2 iterations, the counters read
// 15 and 1. The lower bound of 1 avoids a division by zero when no iteration ran.
void ReportHandshakes(benchmark::State& state, const testsupport::HttpsFixtureServer& server) {
    const auto iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["handshakes"] = static_cast<double>(server.Handshakes()) / iterations;
    state.counters["full_handshakes"] =
        static_cast<double>(server.Handshakes() - server.ResumedHandshakes()) / iterations;
}

void BM_FullReadOverLoopback(benchmark::State& state, bool keepAlive) {
    const CasePeakMemory memory;
    Installation installation;
    const Catalogue catalogue(state.range(0));
    testsupport::HttpsFixtureServer server({.keepAlive = keepAlive});
    // Each answer is wrapped as an object with one member, the operation's name followed by
    // "Result". The route is the prefix and the operation only, without the DTO string or client
    // type that MapAnswers appends.
    for (const auto& [operation, array] : catalogue.arrays)
        server.Route(std::string(kPrefix) + operation, {200, "{\"" + operation + "Result\":" + array + "}"});
    GlobalInfo::SharedInstance().SetServerAddress(server.BaseAddress());
    auto client = FWServerData::Create(false);
    // Repeats the catalogue's own formula for its models, 2000 for the argument 20000. If the two
    // drift apart, the check in the loop ends the run with an error.
    const auto models = static_cast<std::size_t>(std::max<std::int64_t>(1, state.range(0) / 10));

    for (auto _ : state) {
        // The models are counted straight after the call, so the case relies on the read having
        // linked them by the time it returns.
        client->ReadDatabase(false);
        if (client->DeviceModels().size() != models) {
            state.SkipWithError("the read did not link the catalogue");
            // SkipWithError only marks the run as failed and does not leave the loop, so the break
            // is needed.
            break;
        }
        // Runs what the read queued on the main loop, so that it does not pile up from one
        // iteration to the next. It lies inside the timed part and counts towards the read.
        platform::RunLoop::Main().RunPending();
    }
    state.counters["records"] = static_cast<double>(catalogue.records);
    state.counters["answers_MiB"] = static_cast<double>(catalogue.bytes) / (1024.0 * 1024.0);
    ReportHandshakes(state, server);
    memory.Report(state);
}
// Wall time is the measure because a read waits for the server's answers, and the CPU time of the
// benchmark's thread would leave that waiting out.
BENCHMARK_CAPTURE(BM_FullReadOverLoopback, KeptAlive, true)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_FullReadOverLoopback, OneRequestPerConnection, false)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// The link-up as a read ends it: link, publish (the old snapshot goes), apply the settings.
void BM_LinkUp(benchmark::State& state) {
    const CasePeakMemory memory;
    Installation installation;
    const Catalogue catalogue(state.range(0));
    auto client = FWServerData::Create(false);
    for (auto _ : state) {
        // Mapping is kept off the clock, yet repeated in each iteration so that every link-up has
        // newly mapped answers to work on. BM_MapAndLink times both together.
        state.PauseTiming();
        MapAnswers(*client, catalogue);
        state.ResumeTiming();
        client->UpdateDatabaseCollections();
    }
    state.counters["records"] = static_cast<double>(catalogue.records);
    memory.Report(state);
}
// The sizes grow tenfold, to 950, 9140 and 91040 records, so a link-up whose cost follows the
// record count should take about ten times as long at each step.
BENCHMARK(BM_LinkUp)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Mapping every answer's text into records, then the link-up.
void BM_MapAndLink(benchmark::State& state) {
    const CasePeakMemory memory;
    Installation installation;
    const Catalogue catalogue(state.range(0));
    auto client = FWServerData::Create(false);
    for (auto _ : state) {
        MapAnswers(*client, catalogue);
        client->UpdateDatabaseCollections();
    }
    state.counters["records"] = static_cast<double>(catalogue.records);
    // The byte count matches what MapAnswers hands over in one iteration, the bare arrays. The
    // resulting rate covers the link-up's time too, not the mapping alone.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(catalogue.bytes));
    memory.Report(state);
}
BENCHMARK(BM_MapAndLink)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One request of the engine: answer and mapping, on a kept connection or on a new one with its TLS
// handshake.
void BM_OneRequest(benchmark::State& state, bool keepAlive) {
    Installation installation;
    testsupport::HttpsFixtureServer server({.keepAlive = keepAlive});
    // A single small record keeps the mapping short, so that the request itself makes up most of
    // the time.
    server.Route(std::string(kPrefix) + "GetAdkDto", {200, "{\"GetAdkDtoResult\":[{\"AdkId\":1}]}"});
    GlobalInfo::SharedInstance().SetServerAddress(server.BaseAddress());
    auto client = FWServerData::Create(false);
    // The address is asked for after SetServerAddress and built once, outside the timed loop.
    const std::vector<std::string> addresses{client->GetAdkDtoAddress()};
    for (auto _ : state)
        client->GetDto(addresses, std::nullopt, 20, FWServerData::HttpMethod::GET);
    ReportHandshakes(state, server);
}
// Both variants send the same request and differ only in `keepAlive`, so the gap between their
// times is the price of a new connection and its handshake.
BENCHMARK_CAPTURE(BM_OneRequest, KeptAlive, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OneRequest, OneRequestPerConnection, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Must come before the benchmarks run, because the full read drains the main run loop from
    // this thread.
    platform::RunLoop::BindMainThread();
    return RunBenchmarks(argc, argv);
}
