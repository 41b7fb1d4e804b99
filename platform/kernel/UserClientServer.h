#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/kernel/AccountDatabase.h"
#include "platform/kernel/AccountLookUps.h"
#include "platform/kernel/UserClientTransport.h"

namespace platform::kernel {

// What the host gives its clients; every client is one socket connection, served by a worker thread
// of its own for as long as it stays.
struct ServerLimits {
    // Clients served at once (and workers). A client beyond them takes the place of a silent one that
    // holds no driver open and has read its block: its own user's, or one of a user who holds at least
    // two places more than its user would; without such a one it is turned away at once, told that the
    // host is busy.
    std::size_t maxClients = 64;
    // Clients of one user served at once: beyond them, a client takes the place of its own user's
    // silent one or is turned away, told so, so that one user cannot crowd out another. A client that
    // leaves its block unread keeps its place, also once it is done, until it reads the block or its
    // socket is gone: the kernel counts every such block against the host, and would pass the host
    // none more past its descriptor limit, to any user.
    std::size_t maxClientsPerUser = 16;
    // A client silent this long (also in the middle of a message) is let go, and with it its
    // connection and the driver's exclusive open. The loader's longest silence inside one operation
    // (a minute waiting for the chip to settle) fits in it twice.
    std::chrono::milliseconds idleTimeout{std::chrono::minutes(2)};
    // An answer not taken in whole this long after it was ready is given up on, and its client let
    // go, however slowly it keeps reading.
    std::chrono::milliseconds answerTimeout{std::chrono::seconds(5)};
    // How long the host stops accepting when it is out of descriptors or threads.
    std::chrono::milliseconds backOff{std::chrono::milliseconds(100)};
    // How long what the account database said of a user (its groups, or that it has no account) is
    // taken as said, on the program's clock: the clients of one user ask a directory that may be slow
    // once in that while, and so do the user ids it has never heard of. The members it lists for the
    // allowed groups are read again after as long.
    std::chrono::milliseconds accountsKept{std::chrono::seconds(30)};
};

// The host side of SocketUserClientTransport: serves the requests of connected applications from
// `backend` (the driver instances of this process).
class UserClientServer {
  public:
    // `accounts` is the system's account database unless given.
    UserClientServer(UserClientTransport& backend, std::string socketPath, AccessPolicy policy,
                     ServerLimits limits = {}, std::shared_ptr<AccountDatabase> accounts = nullptr);
    ~UserClientServer();
    UserClientServer(const UserClientServer&) = delete;
    UserClientServer& operator=(const UserClientServer&) = delete;

    // Serves on the socket. A missing folder is made (mode 0750, group the first allowed group, or
    // the host's own without one); an existing one is used as it is, unless it is an empty folder of
    // the host's user, which is given that group and mode too. The socket gets mode 0660 and the same
    // group; the other allowed users and groups get in by access-list entries on both. A stale socket
    // is replaced; anything else in its place, or a host still serving there, makes Start fail. False
    // (and the reason in the kernel log) on failure.
    bool Start();
    void Stop();

    // Whether a peer of user `uid` may connect, its account a member of `accountGroups` (none when no
    // account has that id).
    bool IsAllowed(uid_t uid, const std::vector<gid_t>& accountGroups) const;

    struct Counts {
        std::size_t served = 0;          // clients taken in
        std::size_t refused = 0;         // peers not allowed
        std::size_t dropped = 0;         // clients let go (silent, answers unread, or room for a new one)
        std::size_t turnedAway = 0;      // clients refused for want of room, or of an account's answer
        std::size_t acceptFailures = 0;  // accepts that failed for want of descriptors or memory
        std::size_t threadFailures = 0;  // clients turned away for want of a thread
        std::size_t heldAway = 0;        // opens refused: another application holds the device's port
    };
    Counts GetCounts() const;
    // Clients being served now.
    std::size_t Clients() const;
    // Clients taken in that no worker has taken up yet.
    std::size_t Waiting() const;
    // The accounts the group database listed as members of the allowed groups, as the host last read it.
    std::size_t ListedMembers() const;
    // The USB ports held for an update now.
    std::size_t HeldPorts() const;

  private:
    struct Session {
        int socket = -1;
        uid_t uid = 0;
        bool taken = false;      // a worker serves it: until then it is a newcomer, never silent
        bool busy = false;       // a request is being carried out
        bool holding = false;    // its connection holds a driver open (as of its last request)
        bool holdsPort = false;  // it holds a USB port for its application's update
        bool dropping = false;   // let go by the host: its thread ends without carrying out anything more
        bool leaving = false;    // its last answer is on its way: it holds no place, its thread ends
        bool blockOut = false;   // the memory file last passed to it may still lie unread in its socket
        bool parked = false;     // done, but the block is still unread: it keeps its place until it is not
        std::chrono::steady_clock::time_point lastHeard;
    };
    enum class Room { Made, None, Stopping };
    // Whom a kind of line has named lately: each user once in an interval, however often it comes and
    // whoever is taken in meanwhile; a few users in an interval, the others summed up in one line, once
    // in the interval too. One member can connect as thousands of user ids.
    class NamedLately {
      public:
        enum class Say { Nothing, Name, SumUp };
        Say Next(uid_t uid);

      private:
        std::map<uid_t, TimePoint> named_;
        std::optional<TimePoint> summedUp_;
    };

    // The access list that lets the named users and the groups after the first in; none without them.
    std::optional<std::vector<std::uint8_t>> ListOfOthers(mode_t mode, std::uint16_t perm) const;
    bool PrepareFolder(const std::string& folder, const std::string& name);
    bool Bind(const std::string& name);
    std::string PathInFolder(const std::string& name) const;
    void AcceptLoop();
    // Decides on a connection of `uid` at once where the account database need not be asked, or asked
    // not long ago; else leaves it waiting for its look-up (or turns it away when too many wait, unless
    // it is a member's and the newest of those waiting is not). False when the host stops.
    bool Judge(int socket, uid_t uid);
    // Takes in, or refuses, the connections whose accounts have been looked up; false when the host stops.
    bool TakeAnswered();
    // A place for a client let in, or the reason it gets none; false when the host stops.
    bool Admit(int socket, uid_t uid);
    // A place for a client of `uid` now, letting a silent client go if need be; never waits.
    Room MakeRoom(uid_t uid, bool* userFull);
    // With mutex_ held: lets go a silent client that holds no driver open, of the user with the most
    // places and heard from longest ago among those `allowed` says may go; false when there is none.
    bool DropSilentClient(const std::function<bool(uid_t user, std::size_t places)>& allowed);
    // With mutex_ held: the places each user holds (clients not let go).
    std::map<uid_t, std::size_t> Places() const;
    // With mutex_ held: whether the memory file last passed to the session may still be in flight.
    static bool BlockUnread(Session& session);
    // With mutex_ held: gives up the places of finished clients whose blocks are no longer unread.
    void ReleaseParked();
    // Keeps a finished session, and its place, for as long as its block lies unread; `lock` holds mutex_.
    void KeepWhileBlockUnread(std::unique_lock<std::mutex>& lock, std::uint64_t id);
    // With mutex_ held: who holds the places, for the line that turns a client away.
    std::string PlaceHolders();
    void TurnAway(int socket, uid_t uid, bool userFull);
    // Turns a client away that would wait for the account database beside too many others, its user's
    // or all.
    void TurnAwayFromLookUp(int socket, uid_t uid, bool userFull);
    void Refuse(int socket, uid_t uid);
    void PauseAccepting();
    void StartSession(int socket, uid_t uid);
    void Work();
    void Serve(std::uint64_t id, int socket, uid_t uid);
    bool BeginRequest(std::uint64_t id);
    // Gives the session's place up before its last answer goes out, so that a client that has its
    // answer never finds its own finished session in the way.
    void Leave(std::uint64_t id);
    void EndRequest(std::uint64_t id, bool holding);
    // Carries out one message; false when the session ends with it.
    // `passed` holds, per memory type, the generation whose memory file this client has been passed.
    bool Answer(std::uint64_t id, std::unique_ptr<UserConnection>& connection, int socket, uid_t uid,
                const std::vector<std::uint8_t>& request, std::map<std::uint32_t, std::uint64_t>& passed);
    // Holds `location` for the application of `uid` and `token` on session `id`, unless another holds it.
    IOReturn HoldPort(std::uint64_t id, uid_t uid, std::uint32_t location,
                      const std::vector<std::uint8_t>& token);
    // Whether another application than that of `uid` and `token` holds the port of `service`'s device.
    bool HeldByAnother(const ServiceObject& service, uid_t uid, const std::vector<std::uint8_t>& token);
    // With mutex_ held: gives up the ports session `id` held; the ports let go are returned.
    std::vector<std::uint32_t> LetPortsGo(std::uint64_t id);
    void SayLetGo(const std::vector<std::uint32_t>& locations);
    // Sends an answer by its deadline; false (the client let go) when it was not taken in time.
    bool Reply(int socket, uid_t uid, const std::vector<std::uint8_t>& answer, int fd = -1);

    UserClientTransport& backend_;
    std::string socketPath_;
    AccessPolicy policy_;
    ServerLimits limits_;
    std::shared_ptr<AccountDatabase> accountDatabase_;
    gid_t group_ = 0;

    int folder_ = -1;  // the socket's folder, opened without following links
    bool madeFolder_ = false;
    std::string folderPath_;
    std::string name_;
    ino_t socketInode_ = 0;
    int listener_ = -1;
    int wake_ = -1;  // an event file that tells the accepting thread to stop
    std::atomic<bool> stopping_{false};
    std::unique_ptr<AccountLookUps> lookUps_;  // made as the host starts
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a session ended or finished a request; stopping
    std::condition_variable work_;     // a client waits for a worker; stopping
    std::map<std::uint64_t, Session> sessions_;
    // A port held for an update, by the application (its user and token) and the session that keeps it.
    struct PortHoldRecord {
        uid_t uid = 0;
        std::vector<std::uint8_t> token;
        std::uint64_t session = 0;
    };
    std::map<std::uint32_t, PortHoldRecord> holds_;
    std::deque<std::uint64_t> waiting_;  // sessions no worker has taken yet
    std::size_t workers_ = 0;
    std::size_t idleWorkers_ = 0;
    std::uint64_t nextSession_ = 1;
    Counts counts_;
    bool outOfResources_ = false;            // logged once until an accept works again
    std::optional<TimePoint> waitingNamed_;  // when a client turned away for want of a look-up was named
    NamedLately namedAway_;                  // users turned away for want of a place
    NamedLately namedRefused_;               // users refused
    bool refusingMemory_ = false;            // logged once until a memory file is passed again
    bool parking_ = false;                   // logged once until no finished client keeps a place
};

}  // namespace platform::kernel
