#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/AccountDatabase.h"

namespace platform::kernel {

// Who may talk to the driver host: root always, the host's own user, and the users and groups named.
// A user named by its id gets in whether or not an account has that id: the administrator said so. A
// group lets in the peers whose user id is an account that is a member of the group in the account
// database (its primary group included), as the host has read it lately; the group the peer's process
// holds counts for nothing.
struct AccessPolicy {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;

    // Whether a peer of user `uid` may connect, its account a member of `accountGroups` (none when no
    // account has that id).
    bool Allows(uid_t uid, const std::vector<gid_t>& accountGroups) const;
};

// The driver host's questions to the account database about the peers the policy's groups may let in,
// asked on threads of their own, never by the thread that takes clients in. The clients of a user wait
// for one look-up, as many as the user may have places, and all of them as many as the host has; what
// the database said of a user (that it has no account too) is taken as said for a while.
//
// Members go first: the accounts the group database lists for the allowed groups, read from the start
// and again whenever that answer is as old as answers are kept, and the users a look-up found members.
// Their look-ups go before the others', on threads of which some are kept for them, and a member's
// client takes the place of the newest waiting client of a user not known as a member when every place
// is taken: a member connecting as thousands of user ids a directory is slow about keeps no other
// member out.
//
// Nothing waits for the database but the threads that ask it. One that does not answer holds its thread
// until it does, also past Stop, which leaves such threads to end on their own (or with the process):
// they share nothing with the owner but this unit's state, which lives as long as they do.
class AccountLookUps {
  public:
    struct Limits {
        std::size_t waiting = 64;         // clients waiting for answers at once
        std::size_t waitingPerUser = 16;  // of them, of one user
        // How long an answer of the database is taken as said, on the program's clock.
        std::chrono::milliseconds kept{std::chrono::seconds(30)};
    };

    // Look-ups under way at once: a directory that is slow about some users holds this many threads at
    // most, and the look-up of another user takes a free one.
    static constexpr std::size_t kThreads = 16;
    // Of them, those kept for members: a member connecting as thousands of user ids the directory is
    // slow to say it does not know cannot hold them all.
    static constexpr std::size_t kMemberThreads = 4;

    AccountLookUps(std::shared_ptr<AccountDatabase> database, AccessPolicy policy, Limits limits);
    // Stops, and closes the clients still waiting.
    ~AccountLookUps();
    AccountLookUps(const AccountLookUps&) = delete;
    AccountLookUps& operator=(const AccountLookUps&) = delete;

    // Starts reading the members of the policy's groups. False when the event file that tells of
    // answers cannot be made.
    bool Start();

    struct Client {
        int socket = -1;
        uid_t uid = 0;
    };
    enum class Verdict {
        Allowed,   // the database said lately that the user may connect
        Refused,   // that it may not
        Waiting,   // the client waits for its user's look-up; TakeAnswers hands it back then
        UserFull,  // as many clients of the user wait already as it may have places
        AllFull,   // as many clients wait already as the host has places, and none gives its place up
        NoThread,  // no thread for the look-up, nor one to be made
        Stopped,
    };
    struct Decision {
        Verdict verdict = Verdict::Waiting;
        // The waiting client that gave its place up to this member's (the newest one of a user not known
        // as a member), handed back to be turned away as if it had come when every place was taken.
        std::optional<Client> displaced;
    };
    // What becomes of the connection `socket` of a peer of user `uid`. Never waits for the database.
    Decision Ask(int socket, uid_t uid);

    struct Answer {
        int socket = -1;
        uid_t uid = 0;
        bool allowed = false;
    };
    // The clients whose users' look-ups have been answered, in the order of the answers.
    std::vector<Answer> TakeAnswers();
    // An event file that is readable while answers wait for TakeAnswers.
    int AnswersReady() const;

    // Clients waiting for a look-up, in all and of user `uid`.
    std::size_t Waiting() const;
    std::size_t WaitingOf(uid_t uid) const;
    // The accounts the group database listed as members of the policy's groups, as last read.
    std::size_t ListedMembers() const;
    // Threads alive, asking the database or waiting for a look-up to ask.
    std::size_t Threads() const;

    // No look-up starts any more; the clients waiting or answered are handed back (to be closed). Never
    // waits for the database.
    std::vector<int> Stop();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform::kernel
