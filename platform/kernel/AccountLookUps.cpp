#include "platform/kernel/AccountLookUps.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/KernelLog.h"

namespace platform::kernel {

namespace {

// Members found kept at most: they are real accounts, but the database may count many.
constexpr std::size_t kMembersKeptMost = 4096;

// Answers of the account database kept at most: a member connecting as thousands of user ids makes the
// host forget the answers nearest their end rather than grow.
constexpr std::size_t kAnswersKeptMost = 4096;

}  // namespace

bool AccessPolicy::Allows(uid_t uid, const std::vector<gid_t>& accountGroups) const {
    if (uid == 0 || uid == ::geteuid()) return true;
    if (std::find(users.begin(), users.end(), uid) != users.end()) return true;
    return std::any_of(groups.begin(), groups.end(), [&](gid_t group) {
        return std::find(accountGroups.begin(), accountGroups.end(), group) != accountGroups.end();
    });
}

// Everything the threads touch: it lives until the owner and the last thread are gone.
struct AccountLookUps::Shared {
    // What the account database said of a user, and until when it is taken as said.
    struct Kept {
        bool allowed = false;
        TimePoint until;
    };
    struct Waiter {
        int socket = -1;
        std::uint64_t arrival = 0;  // the order in which the waiting clients came
    };

    Shared(std::shared_ptr<AccountDatabase> database, AccessPolicy policy, Limits limits)
        : database(std::move(database)), policy(std::move(policy)), limits(limits) {}
    ~Shared() {
        if (wake >= 0) ::close(wake);
    }

    const std::shared_ptr<AccountDatabase> database;
    const AccessPolicy policy;
    const Limits limits;
    int wake = -1;  // readable while answers wait

    mutable std::mutex mutex;      // everything below
    std::condition_variable work;  // a look-up is queued; stopping
    bool stopping = false;
    std::map<uid_t, Kept> kept;
    // Users a look-up found members of an allowed group, and when it last did.
    std::map<uid_t, TimePoint> found;
    // The members the group database lists for the allowed groups, and until when that list is fresh.
    std::set<uid_t> listed;
    std::optional<TimePoint> listedUntil;
    bool reading = false;  // a thread reads the list
    // The clients waiting for their user's look-up, by user: a user is here from the moment its
    // look-up is queued until it has been answered.
    std::map<uid_t, std::vector<Waiter>> waiting;
    std::size_t waitingCount = 0;
    std::uint64_t arrivals = 0;
    // Users whose look-up no thread has taken yet: members, and the others.
    std::deque<uid_t> memberQueue;
    std::deque<uid_t> otherQueue;
    std::size_t othersUnderWay = 0;
    std::deque<Answer> answered;
    std::size_t threads = 0;
    std::size_t idleThreads = 0;

    bool IsMember(uid_t uid) const { return found.contains(uid) || listed.contains(uid); }

    const Kept* KeptAnswer(uid_t uid) {
        const auto it = kept.find(uid);
        if (it == kept.end()) return nullptr;
        if (platform::Now() < it->second.until) return &it->second;
        kept.erase(it);
        return nullptr;
    }

    void Keep(uid_t uid, bool allowed) {
        const TimePoint now = platform::Now();
        if (kept.size() >= kAnswersKeptMost && !kept.contains(uid)) {
            std::erase_if(kept, [&](const auto& each) { return each.second.until <= now; });
            if (kept.size() >= kAnswersKeptMost)
                kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
                    return a.second.until < b.second.until;
                }));
        }
        kept[uid] = Kept{allowed, now + limits.kept};
        if (!allowed) {
            found.erase(uid);
            return;
        }
        if (found.size() >= kMembersKeptMost && !found.contains(uid))
            found.erase(std::min_element(found.begin(), found.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
        found[uid] = now;
    }

    // Takes the newest waiting client of a user not known as a member out of its place, for a member's
    // client; none when all of them are members'.
    std::optional<Client> Displace() {
        std::vector<Waiter>* newest = nullptr;
        uid_t user = 0;
        for (auto& [uid, clients] : waiting) {
            if (clients.empty() || IsMember(uid)) continue;
            if (!newest || clients.back().arrival > newest->back().arrival) {
                newest = &clients;
                user = uid;
            }
        }
        if (!newest) return std::nullopt;
        // Its user stays waiting for its look-up, with no client or fewer: one is under way or queued.
        const Client displaced{newest->back().socket, user};
        newest->pop_back();
        --waitingCount;
        return displaced;
    }

    // Look-ups queued that a free thread may take now.
    std::size_t Ready() const {
        constexpr std::size_t others = kThreads - kMemberThreads;
        const std::size_t free = othersUnderWay < others ? others - othersUnderWay : 0;
        return memberQueue.size() + std::min(otherQueue.size(), free);
    }

    // A thread for the look-up just queued, unless one is free or enough are there; false when there is
    // none, nor one to be made.
    static bool ThreadFor(const std::shared_ptr<Shared>& shared) {
        if (shared->idleThreads >= shared->Ready() || shared->threads >= kThreads) {
            shared->work.notify_one();
            return true;
        }
        try {
            std::thread([shared] { LookUp(shared); }).detach();
            ++shared->threads;
            return true;
        } catch (const std::system_error& error) {
            IOLogAt(LogLevel::Error, "ZyrUSBDriver :: AcceptLoop(): no thread to look up an account: %s\n",
                    error.what());
            // One of those there are takes it when it is free.
            return shared->threads > 0;
        }
    }

    // A thread that reads the list of members, unless one does or the list is fresh.
    static void ReadListIfStale(const std::shared_ptr<Shared>& shared) {
        if (shared->policy.groups.empty() || shared->reading ||
            (shared->listedUntil && platform::Now() < *shared->listedUntil))
            return;
        try {
            std::thread([shared] { ReadList(shared); }).detach();
            shared->reading = true;
        } catch (const std::system_error& error) {
            IOLogAt(LogLevel::Error,
                    "ZyrUSBDriver :: AcceptLoop(): no thread to read the group members: %s\n", error.what());
        }
    }

    static void ReadList(const std::shared_ptr<Shared>& shared) {
        std::set<uid_t> members;
        for (gid_t group : shared->policy.groups)
            for (uid_t uid : shared->database->MembersOf(group))
                if (members.size() < kMembersKeptMost) members.insert(uid);
        std::lock_guard guard(shared->mutex);
        shared->reading = false;
        if (shared->stopping) return;
        shared->listed.swap(members);
        shared->listedUntil = platform::Now() + shared->limits.kept;
    }

    static void LookUp(const std::shared_ptr<Shared>& shared) {
        std::unique_lock lock(shared->mutex);
        while (true) {
            ++shared->idleThreads;
            shared->work.wait(lock, [&] { return shared->stopping || shared->Ready() > 0; });
            --shared->idleThreads;
            if (shared->stopping) break;
            // Members first; the others on the threads that are not kept for members.
            const bool member = !shared->memberQueue.empty();
            std::deque<uid_t>& queue = member ? shared->memberQueue : shared->otherQueue;
            const uid_t uid = queue.front();
            queue.pop_front();
            if (!member) ++shared->othersUnderWay;
            lock.unlock();
            const bool allowed = shared->policy.Allows(uid, shared->database->GroupsOf(uid));
            lock.lock();
            if (!member) --shared->othersUnderWay;
            if (shared->stopping) break;  // its clients were handed back already
            shared->Keep(uid, allowed);
            const auto clients = shared->waiting.find(uid);
            if (clients == shared->waiting.end()) continue;
            for (const auto& client : clients->second)
                shared->answered.push_back({client.socket, uid, allowed});
            shared->waitingCount -= clients->second.size();
            shared->waiting.erase(clients);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(shared->wake, &one, sizeof one);
        }
        --shared->threads;
    }
};

AccountLookUps::AccountLookUps(std::shared_ptr<AccountDatabase> database, AccessPolicy policy, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(policy), limits)) {}

AccountLookUps::~AccountLookUps() {
    for (int socket : Stop())
        ::close(socket);
}

bool AccountLookUps::Start() {
    std::lock_guard guard(shared_->mutex);
    if (shared_->wake < 0) shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->wake < 0) return false;
    Shared::ReadListIfStale(shared_);
    return true;
}

AccountLookUps::Decision AccountLookUps::Ask(int socket, uid_t uid) {
    Decision decision;
    std::lock_guard guard(shared_->mutex);
    Shared& shared = *shared_;
    if (shared.stopping || shared.wake < 0) {
        decision.verdict = Verdict::Stopped;
        return decision;
    }
    Shared::ReadListIfStale(shared_);
    const bool member = shared.IsMember(uid);
    // A member is never kept out by the clients of user ids not known to be members.
    const auto noRoom = [&] {
        if (shared.waitingCount < shared.limits.waiting) return false;
        if (member) decision.displaced = shared.Displace();
        return !decision.displaced;
    };
    const auto waiting = shared.waiting.find(uid);
    if (const Shared::Kept* answer = shared.KeptAnswer(uid)) {
        decision.verdict = answer->allowed ? Verdict::Allowed : Verdict::Refused;
    } else if (waiting != shared.waiting.end()) {
        // The clients of a user wait for one look-up, as many as the user may have places.
        decision.verdict = waiting->second.size() >= shared.limits.waitingPerUser ? Verdict::UserFull
                           : noRoom()                                             ? Verdict::AllFull
                                                                                  : Verdict::Waiting;
    } else if (noRoom()) {
        decision.verdict = Verdict::AllFull;
    } else {
        // A client gives its place up only when clients wait in every place, and so a thread for their
        // look-ups is there: a member's look-up never lacks one then.
        auto& queue = member ? shared.memberQueue : shared.otherQueue;
        queue.push_back(uid);
        if (!Shared::ThreadFor(shared_)) {
            queue.pop_back();
            decision.verdict = Verdict::NoThread;
        }
    }
    if (decision.verdict == Verdict::Waiting) {
        shared.waiting[uid].push_back({socket, shared.arrivals++});
        ++shared.waitingCount;
    }
    return decision;
}

std::vector<AccountLookUps::Answer> AccountLookUps::TakeAnswers() {
    std::lock_guard guard(shared_->mutex);
    if (shared_->wake >= 0) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] const ssize_t read = ::read(shared_->wake, &ignored, sizeof ignored);
    }
    std::vector<Answer> answers(shared_->answered.begin(), shared_->answered.end());
    shared_->answered.clear();
    return answers;
}

int AccountLookUps::AnswersReady() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->wake;
}

std::size_t AccountLookUps::Waiting() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->waitingCount;
}

std::size_t AccountLookUps::WaitingOf(uid_t uid) const {
    std::lock_guard guard(shared_->mutex);
    const auto found = shared_->waiting.find(uid);
    return found == shared_->waiting.end() ? 0 : found->second.size();
}

std::size_t AccountLookUps::ListedMembers() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->listed.size();
}

std::size_t AccountLookUps::Threads() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->threads;
}

std::vector<int> AccountLookUps::Stop() {
    std::vector<int> sockets;
    {
        std::lock_guard guard(shared_->mutex);
        Shared& shared = *shared_;
        shared.stopping = true;
        for (const auto& [uid, clients] : shared.waiting)
            for (const auto& client : clients)
                sockets.push_back(client.socket);
        shared.waiting.clear();
        shared.waitingCount = 0;
        shared.memberQueue.clear();
        shared.otherQueue.clear();
        for (const auto& answer : shared.answered)
            sockets.push_back(answer.socket);
        shared.answered.clear();
    }
    shared_->work.notify_all();
    return sockets;
}

}  // namespace platform::kernel
