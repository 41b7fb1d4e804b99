/*
 * Records every report an update session sends from the moment of construction and lets a test
 * wait for the end and read the reports back. The observer appends under mutex_, and the readers
 * work on a copy or under the same lock, so they can be called while reports still arrive. Unlike
 * the update runner, it starts and decides nothing.
 */
#include "tests/support/UpdateWatch.h"

#include "tests/support/HeadsetWorld.h"

namespace testsupport {

// When the manager has no session for the entry, nothing is observed: the records stay empty and
// Run returns Running at once.
UpdateWatch::UpdateWatch(HeadsetWorld& world, const std::shared_ptr<ZyrDevice>& entry)
    : world_(world), session_(world.Manager().UpdateSessionFor(entry)) {
    if (!session_) return;
    token_ = session_->AddObserver([this](const UpdateReport& report) {
        std::function<void(const UpdateReport&)> hook;
        {
            // The report is stored before the hook runs, and the hook is called without the lock,
            // so it can read Reports or replace itself.
            std::lock_guard guard(mutex_);
            reports_.push_back(report);
            hook = hook_;
        }
        if (hook) hook(report);
    });
}

UpdateWatch::~UpdateWatch() {
    if (session_) session_->RemoveObserver(token_);
}

void UpdateWatch::OnReport(std::function<void(const UpdateReport&)> hook) {
    std::lock_guard guard(mutex_);
    hook_ = std::move(hook);
}

// Waits for the Ended report as well as for the session's own end, so Ending has a value unless
// the limit passed first.
UpdateOutcome UpdateWatch::Run(platform::Duration limit) {
    if (!session_) return UpdateOutcome::Running;
    world_.RunUntil([&] { return session_->HasEnded() && Ending().has_value(); }, limit);
    return session_->Outcome();
}

std::vector<UpdateReport> UpdateWatch::Reports() const {
    std::lock_guard guard(mutex_);
    return reports_;
}

// Keeps only progress and step completions; the status of an Ended report is left out and must be
// read through Ending.
std::vector<DfuStatus> UpdateWatch::Statuses() const {
    std::vector<DfuStatus> statuses;
    for (const auto& report : Reports())
        if (report.kind == UpdateReport::Kind::Progress || report.kind == UpdateReport::Kind::StepCompleted)
            statuses.push_back(report.status);
    return statuses;
}

std::vector<GlobalState> UpdateWatch::States() const {
    std::vector<GlobalState> states;
    for (const auto& report : Reports())
        if (report.kind == UpdateReport::Kind::StateChanged) states.push_back(report.state);
    return states;
}

std::optional<UpdateReport> UpdateWatch::Ending() const {
    std::lock_guard guard(mutex_);
    for (const auto& report : reports_)
        if (report.kind == UpdateReport::Kind::Ended) return report;
    return std::nullopt;
}

std::string UpdateWatch::Trail() const {
    // Indexed by the numeric value of the report's kind, so the order must match that enum, and a
    // new kind needs its name here.
    static constexpr const char* kKinds[] = {"started",
                                             "waiting",
                                             "state",
                                             "progress",
                                             "completed",
                                             "dropped",
                                             "external flash starting",
                                             "external flash reset",
                                             "ended",
                                             "backup incomplete"};
    std::string trail = "\nthe update's reports:";
    for (const auto& report : Reports()) {
        trail +=
            std::string("\n  ") + kKinds[static_cast<int>(report.kind)] + " in " + report.state.ToString();
        // Start, waiting and state reports are printed without the status figures; the outcome's
        // name follows only on the ending report.
        if (report.kind != UpdateReport::Kind::StateChanged && report.kind != UpdateReport::Kind::Started &&
            report.kind != UpdateReport::Kind::Waiting)
            trail += " (step " + std::to_string(report.status.State.rawValue()) + ", event " +
                     std::to_string(report.status.Event.rawValue()) + ", " +
                     std::to_string(report.status.Percent) + "%)";
        if (report.kind == UpdateReport::Kind::Ended)
            trail += std::string(": ") + UpdateOutcomeName(report.outcome);
    }
    return trail;
}

}  // namespace testsupport
