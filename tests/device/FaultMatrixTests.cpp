// Every fault of a headset at every phase of an update: {unplug, stall, time-out, wrong status} ×
// {detach, first block, middle block, last block, manifestation, reset}. In each cell the headset is
// left recoverable (in DFU mode, or in run-time mode with a whole firmware, never half-written and
// reported as updated), the user is told, a second update of the same headset succeeds, and the
// backup made before the first attempt is still there and goes back onto the headset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "device/Backup.h"
#include "device/SimpleDevice.h"
#include "device/ZyrDevice.h"
#include "model/Firmware.h"
#include "sim/DfuStateMachine.h"
#include "sim/SimulatedHeadset.h"
#include "tests/support/HeadsetWorld.h"
#include "tests/support/UpdateRunner.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Step = UpdateRunner::Step;
using Outcome = UpdateRunner::Outcome;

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

Step StepOf(Phase phase) {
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
        UpdateRunner runner(world);
        std::optional<Step> current;
        runner.OnStep([&](Step step) {
            if (current) requests_[*current] = headset->Requests();
            headset->ClearRequests();
            current = step;
        });
        if (runner.Start(entry, {.backup = false}) != DFUResult::Success) return;
        ok_ = runner.Run() == Outcome::Succeeded;
        if (current) requests_[*current] = headset->Requests();
    }

    bool ok() const { return ok_; }

    // The fault of `kind` at `phase`: the phase's request itself, or for a wrong status the status
    // request that answers for it.
    std::optional<Target> TargetOf(Phase phase, sim::FaultKind kind) const {
        const auto found = requests_.find(StepOf(phase));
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
    const Bytes payload(file.begin(), file.end() - 16);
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
    Step faultStep = StepOf(phase);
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
        UpdateRunner runner(world);
        runner.OnStep([&](Step step) {
            if (step == faultStep) headset->InjectFault(injected);
        });
        check(runner.Start(entry) == DFUResult::Success, "not started");
        const Outcome outcome = runner.Run(600s);
        backup = runner.TakenBackup();
        text << (outcome == Outcome::Succeeded ? "updated" : "told");
        check(outcome != Outcome::Running, "never ended");
        // A success is a headset that runs the new firmware, nothing less.
        if (outcome == Outcome::Succeeded)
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
    world.RunUntil([&] { return headset->IsPlugged() && world.DeviceOf(*headset) && world.PassEnded(); },
                   60s);
    const bool dfuMode = headset->Mode() == sim::HeadsetMode::Dfu;
    const auto flash = headset->Firmware();
    text << ", " << (dfuMode ? "DFU" : flash == payload ? "new" : flash == OldFirmware() ? "old" : "HALF");
    check(dfuMode || flash == payload || flash == OldFirmware(), "a half-written firmware runs");

    // The second attempt on the same headset, with the firmware downloaded again for it (no listed
    // headset needed its images meanwhile: the clean-up may have dropped them).
    entry = world.DeviceOf(*headset);
    if (check(entry != nullptr, "not listed again")) {
        entry->SimpDevice()->SetCurrentFirmware(world.LoadFirmware(3, file));
        UpdateRunner again(world);
        const bool started = again.Start(entry, {.backup = false}) == DFUResult::Success;
        const bool updated =
            started && again.Run(600s) == Outcome::Succeeded && headset->Firmware() == payload;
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

TEST(FaultMatrixTest, EveryFaultAtEveryPhaseLeavesTheHeadsetRecoverable) {
    const Bytes file = HeadsetWorld::FirmwareImage(kBlocks * 1023 - 100, 31);
    const Calibration calibration(file);
    ASSERT_TRUE(calibration.ok()) << "an update without faults";

    std::map<std::pair<int, int>, Cell> cells;
    for (int f = 0; f < static_cast<int>(std::size(kFaults)); ++f) {
        for (int p = 0; p < static_cast<int>(std::size(kPhases)); ++p) {
            // FAULT_CELL="stall/last block" runs that cell alone (with CORVANE_WORLD_LOG=1, to look into it).
            if (const char* only = std::getenv("FAULT_CELL");
                only && std::string(only) != std::string(kFaults[f].name) + "/" + PhaseName(kPhases[p]))
                continue;
            const bool refusedImage =
                kPhases[p] == Phase::Reset && kFaults[f].kind == sim::FaultKind::WrongStatus;
            const auto target = refusedImage
                                    ? calibration.TargetOf(Phase::Manifestation, sim::FaultKind::Stall)
                                    : calibration.TargetOf(kPhases[p], kFaults[f].kind);
            if (!target) {
                ADD_FAILURE() << "no request for " << PhaseName(kPhases[p]);
                cells[{f, p}] = {"-", false};
                continue;
            }
            cells[{f, p}] = RunCell(file, kPhases[p], kFaults[f], *target);
        }
    }

    // The matrix, for the record.
    constexpr int kWidth = 36;
    std::ostringstream out;
    out << "\n" << std::left << std::setw(13) << "fault \\ phase";
    for (const Phase phase : kPhases)
        out << " | " << std::setw(kWidth) << PhaseName(phase);
    out << "\n";
    for (int f = 0; f < static_cast<int>(std::size(kFaults)); ++f) {
        out << std::left << std::setw(13) << kFaults[f].name;
        for (int p = 0; p < static_cast<int>(std::size(kPhases)); ++p)
            out << " | " << std::setw(kWidth) << cells[{f, p}].text;
        out << "\n";
    }
    out << "(first attempt: updated, or the user told it failed; the headset then: DFU mode, or run-time "
           "with the "
           "old or new firmware; the second attempt; the backup restored)\n";
    std::cout << out.str();
}

}  // namespace
