/*
 * Keeps a live record of what the process's threads do, and from it answers whether simulated time
 * may move. Every report changes the record under one mutex through a Change, which raises the
 * version and wakes WaitForChange; the queries take the same mutex and leave the version alone.
 * ActivityClock reports each wait around the real clock's own, and TrackingTransport brackets its
 * driver calls with a Call. Entries are kept by the calling thread's id, so a begin and its end
 * must come from the same thread. Assess weighs queued tasks, calls in flight and threads
 * together.
 */
#include "tests/support/WorldActivity.h"

#include <unistd.h>

namespace testsupport {

using namespace platform::kernel;

// --- ThreadActivity

const std::shared_ptr<ThreadActivity>& ThreadActivity::Process() {
    // Never destroyed: threads report to it for as long as they run.
    static auto* process = [] {
        // The constructor is private, so make_shared cannot reach it. The observer is handed a
        // bare pointer, which stays good because the shared pointer on the heap keeps its
        // reference for good.
        auto* made = new std::shared_ptr<ThreadActivity>(new ThreadActivity());
        platform::SetActivityObserver(made->get());
        return made;
    }();
    return *process;
}

void ThreadActivity::Queued() {
    Change change(*this);
    ++queued_;
}

void ThreadActivity::Dequeued() {
    Change change(*this);
    --queued_;
}

void ThreadActivity::EnterWork() {
    Change change(*this);
    ++Own().work;
}

void ThreadActivity::LeaveWork() {
    Change change(*this);
    // Looked up with find and not Own, so that a leave without an entry does not make one.
    const auto found = threads_.find(std::this_thread::get_id());
    if (found == threads_.end()) return;
    // Work nests: after two enters the first leave brings 2 to 1 and the entry stays. An entry
    // with a wait still open stays too, because LeaveClockWait has yet to count that wait down.
    if (--found->second.work <= 0 && found->second.waits == 0) threads_.erase(found);
}

void ThreadActivity::EnterClockWait(platform::TimePoint deadline, std::mutex* mutex,
                                    const std::function<bool()>* ready) {
    Change change(*this);
    auto& thread = Own();
    // Waits are counted, but the deadline, mutex and condition are those of the latest wait only:
    // a nested wait writes over the outer one's.
    ++thread.waits;
    thread.deadline = deadline;
    thread.mutex = mutex;
    thread.ready = ready;
}

void ThreadActivity::LeaveClockWait() {
    Change change(*this);
    const auto found = threads_.find(std::this_thread::get_id());
    if (found == threads_.end()) return;
    --found->second.waits;
    // Both pointers lead into the waiter's own frame. They are cleared under the record's mutex,
    // under which Notified follows them, so no assessment reaches into a wait that is over.
    found->second.mutex = nullptr;
    found->second.ready = nullptr;
    if (found->second.work <= 0 && found->second.waits <= 0) threads_.erase(found);
}

void ThreadActivity::LockWaitBegins(const std::atomic<bool>& held) {
    Change change(*this);
    // The flag's address is kept, not its value: the holder can let the lock go without a report
    // here, and Working must see that when it next looks.
    Own().lockHeld = &held;
}

void ThreadActivity::LockWaitEnds() {
    Change change(*this);
    const auto found = threads_.find(std::this_thread::get_id());
    if (found == threads_.end()) return;
    found->second.lockHeld = nullptr;
    if (found->second.work <= 0 && found->second.waits <= 0) threads_.erase(found);
}

// Takes the thread's whole work count out of the record and returns it for CallAnswered to put
// back. A thread with work 1 leaves sent_ at 1 and no entry; the answer brings work 1 back and
// sent_ to 0. A thread that was not at work gets 0 and is not at work afterwards either, but its
// call still counts as in flight.
int ThreadActivity::SendCall() {
    Change change(*this);
    ++sent_;
    const auto found = threads_.find(std::this_thread::get_id());
    if (found == threads_.end()) return 0;
    const int work = found->second.work;
    found->second.work = 0;
    if (found->second.waits <= 0) threads_.erase(found);
    return work;
}

void ThreadActivity::CallAnswered(int work) {
    Change change(*this);
    // At work again before the call counts as answered: no moment passes for idleness.
    if (work > 0) Own().work += work;
    --sent_;
}

// Work is entered before served_ rises. The other way round, sent_ 1 and served_ 1 with no thread
// at work would look idle for a moment, and the clock could move.
void ThreadActivity::ServeBegins() {
    EnterWork();
    Change change(*this);
    ++served_;
}

void ThreadActivity::ServeEnds() {
    {
        // The mirror of ServeBegins: the call goes back in flight before the thread's work ends.
        // The block lets the mutex go first, since LeaveWork takes it again and it is not
        // recursive.
        Change change(*this);
        --served_;
    }
    LeaveWork();
}

// `seen` must be read before the record is looked at: a change in between then makes the condition
// true at once and is not slept through. The limit is real time, not the world's.
bool ThreadActivity::WaitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return version_ != seen; });
}

std::uint64_t ThreadActivity::Version() const {
    std::lock_guard guard(mutex_);
    return version_;
}

ThreadActivity::PerThread& ThreadActivity::Own() {
    thread_local const pid_t tid = gettid();
    auto& thread = threads_[std::this_thread::get_id()];
    thread.tid = tid;
    return thread;
}

// A thread with work that waits until 5 s is idle at 4 s and at work from 5 s on. A thread without
// work is never counted, even while it waits on the clock.
bool ThreadActivity::Working(const PerThread& thread, platform::TimePoint now) {
    if (thread.work <= 0) return false;
    // Waiting for a lock's holder, whose own state holds the clock or lets it go; once the lock
    // is free the thread is about to take it, and at work.
    if (thread.lockHeld && thread.lockHeld->load()) return false;
    // A deadline that has come wakes the thread: its work goes on before the clock moves again.
    return thread.waits <= 0 || thread.deadline <= now;
}

// Threads that are only waking up are left out, so the list can be empty while HoldAt still
// reports a hold.
std::vector<pid_t> ThreadActivity::AtWork(platform::TimePoint now) const {
    std::lock_guard guard(mutex_);
    std::vector<pid_t> working;
    for (const auto& [id, thread] : threads_)
        if (Working(thread, now)) working.push_back(thread.tid);
    return working;
}

// Only tries the waiter's mutex, because the record's own is held here: a waiter enters and leaves
// its clock wait with its mutex locked and then needs the record's, so blocking would deadlock the
// two.
bool ThreadActivity::Notified(const PerThread& thread) {
    if (!thread.mutex || !thread.ready) return false;
    // Held, the lock belongs to the waiter testing its condition or to a thread about to meet it.
    if (!thread.mutex->try_lock()) return true;
    // Runs the waiter's condition on the asking thread with both mutexes held, so a condition must
    // not report to or query this record.
    const bool ready = (*thread.ready)();
    thread.mutex->unlock();
    return ready;
}

bool ThreadActivity::WorkersWaitPast(platform::TimePoint now) const { return HoldAt(now) == Hold::None; }

ThreadActivity::Hold ThreadActivity::HoldAt(platform::TimePoint now) const { return Assess(now, nullptr); }

std::string ThreadActivity::Holding(platform::TimePoint now) const {
    std::string why;
    Assess(now, &why);
    return why;
}

// The checks run from the surest hold to the weakest: Work is returned before Waking whenever both
// apply. `why` may be null; when it is given it is always written, and emptied if nothing holds
// the clock.
ThreadActivity::Hold ThreadActivity::Assess(platform::TimePoint now, std::string* why) const {
    std::lock_guard guard(mutex_);
    auto held = [&](Hold hold, std::string text) {
        if (why) *why = std::move(text);
        return hold;
    };
    if (queued_ > 0) return held(Hold::Work, std::to_string(queued_) + " tasks are queued");
    // More calls sent than served: one is on its way to the host, or its answer back.
    if (sent_ > served_) return held(Hold::Work, "a driver call is on its way through the socket");
    int working = 0;
    int waking = 0;
    for (const auto& [id, thread] : threads_) {
        if (Working(thread, now))
            ++working;
        else if (thread.work > 0 && !(thread.lockHeld && thread.lockHeld->load()) && Notified(thread))
            ++waking;
    }
    if (working > 0) return held(Hold::Work, std::to_string(working) + " threads are at work");
    if (waking > 0) return held(Hold::Waking, std::to_string(waking) + " threads are waking up");
    return held(Hold::None, {});
}

// --- ActivityClock

bool ActivityClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              platform::TimePoint deadline, const std::function<bool()>& pred) {
    // Reported before the wait gives up the caller's lock: until it does, Notified finds the mutex
    // taken and counts the thread as waking, so it is not passed over on its way to sleep. The
    // record keeps the address of `pred`, hence the LeaveClockWait before returning.
    activity_->EnterClockWait(deadline, lock.mutex(), &pred);
    const bool result = clock_->WaitUntil(lock, cv, deadline, pred);
    activity_->LeaveClockWait();
    return result;
}

// --- TrackingTransport

namespace {

// One driver call as the activity record sees it, from the side it is made on.
class Call {
  public:
    Call(ThreadActivity& activity, TrackingTransport::Side side)
        : activity_(activity),
          side_(side),
          work_(side == TrackingTransport::Side::Caller ? activity_.SendCall() : 0) {
        if (side_ == TrackingTransport::Side::Kernel) activity_.ServeBegins();
    }
    // Runs after the forwarded call has returned, on every way out of the method that holds the
    // Call.
    ~Call() {
        if (side_ == TrackingTransport::Side::Kernel) {
            activity_.ServeEnds();
        } else {
            activity_.CallAnswered(work_);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    // Must stay declared before work_, whose initialiser already calls SendCall through it.
    ThreadActivity& activity_;
    const TrackingTransport::Side side_;
    const int work_;
};

class TrackingConnection final : public UserConnection {
  public:
    TrackingConnection(std::unique_ptr<UserConnection> inner, std::shared_ptr<ThreadActivity> activity,
                       TrackingTransport::Side side)
        : inner_(std::move(inner)), activity_(std::move(activity)), side_(side) {}
    ~TrackingConnection() override {
        Call call(*activity_, side_);
        // Destroyed here while the Call still stands; left to the member's own destruction, it
        // would go after the Call had ended and the record would miss it.
        inner_.reset();
    }

    IOReturn CallMethod(std::uint32_t selector, std::span<const std::uint64_t> scalarInput,
                        std::span<const std::uint8_t> structureInput, std::uint64_t* scalarOutput,
                        std::uint32_t* scalarOutputCount, void* structureOutput,
                        std::size_t* structureOutputSize) override {
        Call call(*activity_, side_);
        return inner_->CallMethod(selector, scalarInput, structureInput, scalarOutput, scalarOutputCount,
                                  structureOutput, structureOutputSize);
    }
    IOReturn MapMemory(std::uint32_t memoryType, std::unique_ptr<MappedMemory>* mapping) override {
        Call call(*activity_, side_);
        return inner_->MapMemory(memoryType, mapping);
    }
    IOReturn Close() override {
        Call call(*activity_, side_);
        return inner_->Close();
    }
    // What the socket's client says of its connection reaches the application; the kernel's side
    // answers as it always has.
    std::uint64_t MemoryGeneration() const override {
        return side_ == TrackingTransport::Side::Caller ? inner_->MemoryGeneration() : 0;
    }
    bool HoldsServiceOpen() const override {
        return side_ == TrackingTransport::Side::Caller && inner_->HoldsServiceOpen();
    }
    bool HostLost() const override { return inner_->HostLost(); }

  private:
    std::unique_ptr<UserConnection> inner_;
    const std::shared_ptr<ThreadActivity> activity_;
    const TrackingTransport::Side side_;
};

}  // namespace

IOReturn TrackingTransport::GetMatchingServices(std::string_view className,
                                                std::vector<ServiceObject>* services) {
    Call call(*activity_, side_);
    return inner_->GetMatchingServices(className, services);
}

IOReturn TrackingTransport::CheckMatchingServices(std::string_view className,
                                                  std::vector<ServiceObject>* services) {
    Call call(*activity_, side_);
    return inner_->CheckMatchingServices(className, services);
}

std::optional<std::string> TrackingTransport::GetPath(const ServiceObject& service, std::string_view plane) {
    Call call(*activity_, side_);
    return inner_->GetPath(service, plane);
}

std::optional<PropertyValue> TrackingTransport::GetProperty(const ServiceObject& service,
                                                            std::string_view key) {
    Call call(*activity_, side_);
    return inner_->GetProperty(service, key);
}

IOReturn TrackingTransport::Open(const ServiceObject& service, std::uint32_t type,
                                 std::unique_ptr<UserConnection>* connection,
                                 const PropertyTable& properties) {
    Call call(*activity_, side_);
    if (side_ == Side::Kernel) {
        // Asks the inner transport directly, so this is no second Call, and does so before the
        // mutex is taken, so that Opened does not wait for a driver call. The entry is made ahead
        // of the open, and a missing path is kept as an empty string, so each attempt has its
        // entry. On the caller's side nothing is listed.
        auto path = inner_->GetPath(service);
        std::lock_guard guard(mutex_);
        opened_.push_back(path.value_or(""));
    }
    // Received locally even when the caller passes no `connection`; the connection then closes on
    // return, still within the Call.
    std::unique_ptr<UserConnection> inner;
    const IOReturn result = inner_->Open(service, type, &inner, properties);
    if (connection) {
        if (inner) {
            *connection = std::make_unique<TrackingConnection>(std::move(inner), activity_, side_);
        } else {
            // No connection came back: whatever the caller's pointer held before is dropped, so it
            // cannot be taken for the result.
            connection->reset();
        }
    }
    return result;
}

// The check's transport shares the activity record but has its own list of opens, which does not
// show in this one's Opened.
std::shared_ptr<UserClientTransport> TrackingTransport::ForCheck() {
    auto check = inner_->ForCheck();
    if (!check) return nullptr;
    return std::make_shared<TrackingTransport>(std::move(check), activity_, side_);
}

std::vector<std::string> TrackingTransport::Opened() const {
    std::lock_guard guard(mutex_);
    return opened_;
}

void TrackingTransport::ClearOpened() {
    std::lock_guard guard(mutex_);
    opened_.clear();
}

}  // namespace testsupport
