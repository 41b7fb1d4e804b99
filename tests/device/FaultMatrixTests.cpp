// Every fault of a headset at every phase of an update: {unplug, stall, time-out, wrong status} ×
// {detach, first block, middle block, last block, manifestation, reset}, one test per cell, each through
// the device core's update session as the main window starts it. In each cell the headset is left
// recoverable (in DFU mode, or in run-time mode with a whole firmware, never half-written and reported
// as updated), the user is told, a second update of the same headset succeeds, and the backup made
// before the first attempt is still there and goes back onto the headset.
//
// Each cell records its verdict in $FAULT_MATRIX_RESULTS; FaultMatrixTable prints the matrix of what the
// cells recorded (CTest runs it after them).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/UpdateSession.h"
#include "device/ZyrDevice.h"
#include "model/Firmware.h"
#include "native/DevicePropertiesClass.h"
#include "sim/DfuStateMachine.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateWatch.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The steps of an update, by the state the session puts the headset in before it starts each.
enum class Step { Reconfigure, Download, Verify };
std::optional<Step> StepOf(const UpdateReport& report) {
    if (report.kind != UpdateReport::Kind::StateChanged) return std::nullopt;
    switch (report.state) {
        case GlobalState::Reconfiguring:
            return Step::Reconfigure;
        case GlobalState::Downloading:
            return Step::Download;
        case GlobalState::Verifying:
            return Step::Verify;
        default:
            return std::nullopt;
    }
}

constexpr std::size_t kBlocks = 6;

const Bytes& OldFirmware() {
    static const Bytes old(3000, 0x5A);
    return old;
}

// The user's settings, which the backup keeps and the update resets.
HeadsetSpec UsersHeadset() {
    return HeadsetSpec()
        .Key(world::kMultipointKey, {0x0000})
        .Key(world::kButtonKey, {0x0001})
        .Edit([](sim::HeadsetConfig& config) { config.firmware = OldFirmware(); });
}

enum class Phase { Detach, FirstBlock, MiddleBlock, LastBlock, Manifestation, Reset };
constexpr Phase kPhases[] = {Phase::Detach,    Phase::FirstBlock,    Phase::MiddleBlock,
                             Phase::LastBlock, Phase::Manifestation, Phase::Reset};
const char* PhaseName(Phase phase) {
    constexpr const char* kNames[] = {"detach",     "first block",   "middle block",
                                      "last block", "manifestation", "reset"};
    return kNames[static_cast<int>(phase)];
}

struct FaultKind {
    const char* name;
    sim::FaultKind kind;
};
const FaultKind kFaults[] = {
    {"unplug", sim::FaultKind::Unplug},
    {"stall", sim::FaultKind::Stall},
    {"time-out", sim::FaultKind::Timeout},
    {"wrong status", sim::FaultKind::WrongStatus},
};

Step StepOfPhase(Phase phase) {
    switch (phase) {
        case Phase::Detach:
            return Step::Reconfigure;
        case Phase::Reset:
            return Step::Verify;
        default:
            return Step::Download;
    }
}

// Where a phase's request is among the requests of its step in an update without faults: the
// request that a fault of that phase strikes, counted among the requests of its operation.
struct Target {
    sim::Operation operation;
    int skip;
};

class Calibration {
  public:
    // One update without faults, its requests recorded step by step.
    explicit Calibration(const Bytes& file) {
        HeadsetWorld world(0);
        const auto headset = world.Plug(UsersHeadset());
        if (!world.WaitListed(1)) return;
        const auto entry = world.Devices().front();
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateWatch watch(world, entry);
        std::optional<Step> current;
        watch.OnReport([&](const UpdateReport& report) {
            const auto step = StepOf(report);
            if (!step) return;
            if (current) requests_[*current] = headset->Requests();
            headset->ClearRequests();
            current = step;
        });
        watch.Session()->Start();
        ok_ = watch.Run() == UpdateOutcome::Succeeded;
        if (current) requests_[*current] = headset->Requests();
    }

    bool ok() const { return ok_; }

    // The fault of `kind` at `phase`: the phase's request itself, or for a wrong status the status
    // request that answers for it.
    std::optional<Target> TargetOf(Phase phase, sim::FaultKind kind) const {
        const auto found = requests_.find(StepOfPhase(phase));
        if (found == requests_.end()) return std::nullopt;
        const auto& requests = found->second;
        // The phase's own request, by its position in the step.
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < requests.size() && !at; ++i) {
            const auto& r = requests[i];
            const bool data = r.operation == sim::Operation::DfuDnload && r.setup.wLength > 0;
            switch (phase) {
                case Phase::Detach:
                    if (r.operation == sim::Operation::DfuDetach) at = i;
                    break;
                case Phase::FirstBlock:
                    if (data && r.setup.wValue == 0) at = i;
                    break;
                case Phase::MiddleBlock:
                    if (data && r.setup.wValue == kBlocks / 2) at = i;
                    break;
                case Phase::LastBlock:
                    if (data && r.setup.wValue == kBlocks - 1) at = i;
                    break;
                case Phase::Manifestation:
                    if (r.operation == sim::Operation::DfuDnload && r.setup.wLength == 0) at = i;
                    break;
                case Phase::Reset:
                    if (r.operation == sim::Operation::Reset) at = i;
                    break;
            }
        }
        if (!at) return std::nullopt;
        // The verify step asks no status: a chip that refuses the image says so when it restarts,
        // by coming back in DFU mode. That refusal is set up at the final download request.
        if (phase == Phase::Reset && kind == sim::FaultKind::WrongStatus) return std::nullopt;
        // Manifestation happens at the status requests after the final download request; a wrong
        // status strikes the status request that answers for the phase's request (in the reset phase,
        // the last one before the reset).
        std::size_t victim = *at;
        const bool byStatus = kind == sim::FaultKind::WrongStatus || phase == Phase::Manifestation;
        if (byStatus) {
            std::optional<std::size_t> status;
            if (phase == Phase::Reset) {
                for (std::size_t i = 0; i < *at; ++i)
                    if (requests[i].operation == sim::Operation::DfuGetStatus) status = i;
            } else {
                for (std::size_t i = *at + 1; i < requests.size() && !status; ++i)
                    if (requests[i].operation == sim::Operation::DfuGetStatus) status = i;
            }
            if (!status) return std::nullopt;
            victim = *status;
        }
        int skip = 0;
        for (std::size_t i = 0; i < victim; ++i)
            if (requests[i].operation == requests[victim].operation) ++skip;
        return Target{requests[victim].operation, skip};
    }

  private:
    bool ok_ = false;
    std::map<Step, std::vector<sim::RequestRecord>> requests_;
};

struct Cell {
    std::string text;
    bool good = false;
};

// One cell: the update with the fault, what it left, the second update, the backup.
Cell RunCell(const Bytes& file, Phase phase, const FaultKind& fault, const Target& target) {
    const Bytes payload = HeadsetWorld::PayloadOf(file);
    std::ostringstream text;
    bool good = true;
    const auto check = [&](bool condition, const char* failure) {
        if (!condition) {
            ADD_FAILURE() << fault.name << " at " << PhaseName(phase) << ": " << failure;
            good = false;
        }
        return condition;
    };

    HeadsetWorld world(0);
    const auto headset = world.Plug(UsersHeadset());
    if (!check(world.WaitListed(1), "not listed")) return {"-", false};
    const auto before = headset->PsKeys();
    auto entry = world.Devices().front();
    const auto firmware = world.LoadFirmware(3, file);
    entry->SimpDevice()->SetCurrentFirmware(firmware);

    sim::Fault injected{.kind = fault.kind, .on = target.operation, .skip = target.skip};
    Step faultStep = StepOfPhase(phase);
    if (fault.kind == sim::FaultKind::WrongStatus) {
        injected.dfuStatus = 0x0A;  // errFIRMWARE
        injected.dfuState = 10;     // dfuERROR
        if (phase == Phase::Reset) {
            injected.kind = sim::FaultKind::ManifestationError;
            injected.dfuStatus = 0x07;  // errVERIFY
            faultStep = Step::Download;
        }
    }
    std::shared_ptr<Backup> backup;
    {
        UpdateWatch watch(world, entry);
        watch.OnReport([&](const UpdateReport& report) {
            if (StepOf(report) == faultStep) headset->InjectFault(injected);
        });
        watch.Session()->Start();
        const UpdateOutcome outcome = watch.Run(600s);
        backup = watch.Session()->TakenBackup();
        check(outcome != UpdateOutcome::Running, "never ended");
        // The user hears of every update that did not succeed.
        const bool told = outcome != UpdateOutcome::Succeeded && outcome != UpdateOutcome::GivenUp &&
                          outcome != UpdateOutcome::Running;
        text << (outcome == UpdateOutcome::Succeeded ? "updated" : told ? "told" : "NOT TOLD");
        check(outcome == UpdateOutcome::Succeeded || told, "the update ended without the user told");
        // A success is a headset that runs the new firmware, nothing less.
        if (outcome == UpdateOutcome::Succeeded)
            check(headset->Firmware() == payload && headset->Mode() == sim::HeadsetMode::RunTime,
                  "reported as updated without the new firmware running");
    }
    headset->ClearFaults();

    // What the headset was left as, once the user plugs it in again.
    if (!headset->IsPlugged()) {
        world.Replug(headset);
    } else {
        world.ReEnumerate(headset);
    }
    // A headset the update left listed is listed anew once the device core handled what it shows now.
    const auto listedAsItIs = [&] {
        const auto listed = world.DeviceOf(*headset);
        const auto record = listed ? listed->SimpDevice()->DeviceProperties() : nullptr;
        return record && record->HasDfuModeProductId() == (headset->Mode() == sim::HeadsetMode::Dfu);
    };
    world.RunUntil([&] { return headset->IsPlugged() && listedAsItIs() && world.PassEnded(); }, 60s);
    const bool dfuMode = headset->Mode() == sim::HeadsetMode::Dfu;
    const auto flash = headset->Firmware();
    text << ", " << (dfuMode ? "DFU" : flash == payload ? "new" : flash == OldFirmware() ? "old" : "HALF");
    check(dfuMode || flash == payload || flash == OldFirmware(), "a half-written firmware runs");

    // The second attempt on the same headset, with the firmware downloaded again for it (no listed
    // headset needed its images meanwhile: the clean-up may have dropped them).
    entry = world.DeviceOf(*headset);
    if (check(entry != nullptr, "not listed again")) {
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateWatch again(world, entry);
        again.Session()->Start();
        const bool updated = again.Run(600s) == UpdateOutcome::Succeeded && headset->Firmware() == payload;
        text << ", 2nd " << (updated ? "ok" : "FAILED");
        check(updated, "the second update failed");
    }

    // The backup of the first attempt, back onto the updated headset.
    entry = world.DeviceOf(*headset);
    const auto device = entry ? entry->SimpDevice() : nullptr;
    const bool kept = backup && device && world.Manager().RestorableBackup(*device) == backup &&
                      device->Restore(backup) &&
                      headset->PsKey(world::kButtonKey) == before.at(world::kButtonKey) &&
                      headset->PsKey(world::kMultipointKey) == before.at(world::kMultipointKey);
    text << ", backup " << (kept ? "ok" : "LOST");
    check(kept, "the backup is not restorable");
    return {text.str(), good};
}

// The cells' verdicts, one file per cell, for the table.
std::filesystem::path ResultsFolder() {
    const char* folder = std::getenv("FAULT_MATRIX_RESULTS");
    return folder ? std::filesystem::path(folder) : std::filesystem::temp_directory_path() / "fault_matrix";
}

std::string CellName(int fault, int phase) {
    std::string name = std::string(kFaults[fault].name) + " at " + PhaseName(kPhases[phase]);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

const Bytes& MatrixFirmware() {
    static const Bytes file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 31);
    return file;
}

// The fault-free update the cells take their targets from, once per program.
const Calibration& TheCalibration() {
    static const Calibration calibration(MatrixFirmware());
    return calibration;
}

class FaultMatrix : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(FaultMatrix, TheHeadsetIsLeftRecoverableTheUserToldAndASecondUpdateSucceeds) {
    const auto [f, p] = GetParam();
    ASSERT_TRUE(TheCalibration().ok()) << "an update without faults";
    const bool refusedImage = kPhases[p] == Phase::Reset && kFaults[f].kind == sim::FaultKind::WrongStatus;
    const auto target = refusedImage ? TheCalibration().TargetOf(Phase::Manifestation, sim::FaultKind::Stall)
                                     : TheCalibration().TargetOf(kPhases[p], kFaults[f].kind);
    ASSERT_TRUE(target) << "no request for " << PhaseName(kPhases[p]);
    const Cell cell = RunCell(MatrixFirmware(), kPhases[p], kFaults[f], *target);
    std::cout << kFaults[f].name << " at " << PhaseName(kPhases[p]) << ": " << cell.text << "\n";
    std::error_code error;
    std::filesystem::create_directories(ResultsFolder(), error);
    std::ofstream(ResultsFolder() / CellName(f, p)) << cell.text;
}

std::vector<std::pair<int, int>> Cells() {
    std::vector<std::pair<int, int>> cells;
    for (int f = 0; f < static_cast<int>(std::size(kFaults)); ++f)
        for (int p = 0; p < static_cast<int>(std::size(kPhases)); ++p)
            cells.emplace_back(f, p);
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(Cells()),
                         [](const auto& info) { return CellName(info.param.first, info.param.second); });

// The matrix, for the record: what each cell recorded in this run ("-" for a cell that did not run).
TEST(FaultMatrixTable, PrintsWhatTheCellsRecorded) {
    constexpr int kWidth = 36;
    std::ostringstream out;
    out << "\n" << std::left << std::setw(13) << "fault \\ phase";
    for (const Phase phase : kPhases)
        out << " | " << std::setw(kWidth) << PhaseName(phase);
    out << "\n";
    for (int f = 0; f < static_cast<int>(std::size(kFaults)); ++f) {
        out << std::left << std::setw(13) << kFaults[f].name;
        for (int p = 0; p < static_cast<int>(std::size(kPhases)); ++p) {
            std::string text = "-";
            if (std::ifstream recorded(ResultsFolder() / CellName(f, p)); recorded)
                std::getline(recorded, text);
            out << " | " << std::setw(kWidth) << text;
        }
        out << "\n";
    }
    out << "(first attempt: updated, or the user told it failed; the headset then: DFU mode, or run-time "
           "with the old or new firmware; the second attempt; the backup restored)\n";
    std::cout << out.str();
}

}  // namespace
