#include "platform/kernel/UserClientServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/SocketWire.h"
#include "platform/kernel/UsbRegistryNames.h"

namespace platform::kernel {

namespace {

using wire::kAbsent;
using wire::Op;

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kSocketMode = 0660;
constexpr std::size_t kWorkerStackSize = 512 * 1024;

// A request buffer bigger than this is given back once its message has been carried out.
constexpr std::size_t kRequestKept = 64 * 1024;

// How often a finished client that keeps its place for a block it has not read is looked at again
// when nothing else wakes its worker.
constexpr std::chrono::milliseconds kUnreadCheck{250};

// Users named one by one on the line that turns a client away.
constexpr std::size_t kHoldersNamed = 8;

// Users refused, or turned away for want of a place, that are named, each on a line of its own, within
// an interval.
constexpr std::size_t kUsersNamed = 16;

// Such a user is named once in this while, and so is the line that sums up the others; a client turned
// away for want of an account's look-up too.
constexpr Duration kNamingInterval = std::chrono::minutes(1);

timeval TimeValue(std::chrono::milliseconds duration) {
    return {static_cast<time_t>(duration.count() / 1000),
            static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

// Whether something sent on `socket` still lies in the peer's socket: what the client has read, or
// lost with its socket, no longer counts.
bool Unread(int socket) {
    int unread = 0;
    return ::ioctl(socket, SIOCOUTQ, &unread) != 0 || unread > 0;
}

bool ReadService(wire::Reader& reader, ServiceObject& service) {
    return reader.U64(service.entryId) && reader.Text(service.className);
}

constexpr const char* kAccessList = "system.posix_acl_access";

void NoAccessList(const std::string& path) {
    IOLogAt(
        LogLevel::Warning,
        "ZyrUSBDriver :: Start(): no access list on %s (%s): other users reach it only through its group\n",
        path.c_str(), std::strerror(errno));
}

bool Fail(const char* what, const std::string& path) {
    IOLogAt(LogLevel::Error, "ZyrUSBDriver :: Start(): %s %s: %s\n", what, path.c_str(),
            std::strerror(errno));
    return false;
}

// A POSIX access list (the kernel's "system.posix_acl_access" form) giving `users` and `groups`
// `perm` beside the owner, the owning group and nobody else.
std::vector<std::uint8_t> AccessList(mode_t mode, std::vector<uid_t> users, std::vector<gid_t> groups,
                                     std::uint16_t perm) {
    enum : std::uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20 };
    constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
    std::vector<std::uint8_t> bytes;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto entry = [&](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    };
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    const auto groupPerm = static_cast<std::uint16_t>((mode >> 3) & 7);
    put(2, 4);  // the version
    entry(kUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kNoId);
    for (uid_t user : users)
        entry(kUser, perm, user);
    entry(kGroupObj, groupPerm, kNoId);
    for (gid_t group : groups)
        entry(kGroup, perm, group);
    entry(kMask, static_cast<std::uint16_t>(groupPerm | perm), kNoId);
    entry(kOther, static_cast<std::uint16_t>(mode & 7), kNoId);
    return bytes;
}

// Whether the folder holds nothing but (perhaps) an entry called `name`.
bool HoldsAtMost(int folder, const std::string& name) {
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return false;
    }
    bool only = true;
    while (const dirent* item = ::readdir(listing)) {
        const std::string entry = item->d_name;
        if (entry != "." && entry != ".." && entry != name) only = false;
    }
    ::closedir(listing);
    return only;
}

}  // namespace

UserClientServer::UserClientServer(UserClientTransport& backend, std::string socketPath, AccessPolicy policy,
                                   ServerLimits limits, std::shared_ptr<AccountDatabase> accounts)
    : backend_(backend),
      socketPath_(std::move(socketPath)),
      policy_(std::move(policy)),
      limits_(limits),
      accountDatabase_(accounts ? std::move(accounts) : AccountDatabase::System()) {}

UserClientServer::~UserClientServer() { Stop(); }

bool UserClientServer::IsAllowed(uid_t uid, const std::vector<gid_t>& accountGroups) const {
    return policy_.Allows(uid, accountGroups);
}

UserClientServer::NamedLately::Say UserClientServer::NamedLately::Next(uid_t uid) {
    // By time alone: a member can take itself in between the tries of its subordinate user ids.
    const TimePoint now = platform::Now();
    std::erase_if(named_, [&](const auto& each) { return now - each.second >= kNamingInterval; });
    if (named_.contains(uid)) return Say::Nothing;
    if (named_.size() < kUsersNamed) {
        named_.emplace(uid, now);
        return Say::Name;
    }
    if (summedUp_ && now - *summedUp_ < kNamingInterval) return Say::Nothing;
    summedUp_ = now;
    return Say::SumUp;
}

UserClientServer::Counts UserClientServer::GetCounts() const {
    std::lock_guard guard(mutex_);
    return counts_;
}

std::size_t UserClientServer::Clients() const {
    std::lock_guard guard(mutex_);
    return sessions_.size();
}

std::size_t UserClientServer::Waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_.size();
}

std::size_t UserClientServer::ListedMembers() const { return lookUps_ ? lookUps_->ListedMembers() : 0; }

std::optional<std::vector<std::uint8_t>> UserClientServer::ListOfOthers(mode_t mode,
                                                                        std::uint16_t perm) const {
    const std::vector<gid_t> further(policy_.groups.begin() + (policy_.groups.empty() ? 0 : 1),
                                     policy_.groups.end());
    if (policy_.users.empty() && further.empty()) return std::nullopt;
    return AccessList(mode, policy_.users, further, perm);
}

std::string UserClientServer::PathInFolder(const std::string& name) const {
    // The folder as it was opened and checked, whatever has been renamed around it since.
    return "/proc/self/fd/" + std::to_string(folder_) + "/" + name;
}

bool UserClientServer::PrepareFolder(const std::string& folder, const std::string& name) {
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_ < 0 && errno == ENOENT) {
        // Made closed and opened to the group only once it is the group's.
        if (::mkdir(folder.c_str(), 0700) != 0) return Fail("cannot make the folder", folder);
        madeFolder_ = true;
        folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (folder_ < 0) return Fail("cannot open the folder", folder);
    struct stat info {};
    if (::fstat(folder_, &info) != 0) return Fail("cannot read the folder", folder);
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        errno = EPERM;
        return Fail("the folder belongs to another user:", folder);
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        errno = EPERM;
        return Fail("others may rename entries in the folder", folder);
    }
    const bool ours =
        madeFolder_ || (info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                        HoldsAtMost(folder_, name));
    if (!ours) return true;
    // Changed only when it differs: a service manager that made the folder for the group leaves the
    // host no ownership to change (and may forbid changing any).
    if (info.st_gid != group_ && ::fchown(folder_, static_cast<uid_t>(-1), group_) != 0)
        return Fail("cannot give the group the folder", folder);
    if (::fchmod(folder_, kFolderMode) != 0) return Fail("cannot set the mode of the folder", folder);
    if (const auto list = ListOfOthers(kFolderMode, 1);  // to pass through
        list && ::fsetxattr(folder_, kAccessList, list->data(), list->size(), 0) != 0)
        NoAccessList(folder);
    return true;
}

bool UserClientServer::Bind(const std::string& name) {
    const std::string inFolder = PathInFolder(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& bindPath = inFolder.size() < sizeof address.sun_path ? inFolder : socketPath_;
    if (bindPath.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Fail("cannot bind", socketPath_);
    }
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);

    struct stat info {};
    if (::fstatat(folder_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            errno = EEXIST;
            return Fail("something that is not a socket is in the way:", socketPath_);
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            errno = EADDRINUSE;
            return Fail("another host serves on", socketPath_);
        }
        if (::unlinkat(folder_, name.c_str(), 0) != 0)
            return Fail("cannot remove the stale socket", socketPath_);
    } else if (errno != ENOENT) {
        return Fail("cannot look at", socketPath_);
    }

    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return Fail("cannot make a socket for", socketPath_);
    // The node takes this mode (less the umask) as it is made: it is never open to more than meant.
    if (::fchmod(listener_, kSocketMode) != 0) return Fail("cannot set the mode of", socketPath_);
    // Listening at once: whoever sees the socket may connect (and is answered once accepting begins).
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0)
        return Fail("cannot bind", socketPath_);
    if (::fstatat(folder_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail("cannot look at", socketPath_);
    if (info.st_gid != group_ &&
        ::fchownat(folder_, name.c_str(), static_cast<uid_t>(-1), group_, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail("cannot give the group", socketPath_);
    if (::fchmodat(folder_, name.c_str(), kSocketMode, AT_SYMLINK_NOFOLLOW) != 0)
        IOLogAt(LogLevel::Warning, "ZyrUSBDriver :: Start(): the mode of %s stays as the umask left it: %s\n",
                socketPath_.c_str(), std::strerror(errno));
    if (const auto list = ListOfOthers(kSocketMode, 6);  // to read and write
        list && ::lsetxattr(inFolder.c_str(), kAccessList, list->data(), list->size(), 0) != 0)
        NoAccessList(socketPath_);
    if (::fstatat(folder_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail("cannot look at", socketPath_);
    socketInode_ = info.st_ino;
    return true;
}

bool UserClientServer::Start() {
    if (listener_ >= 0) return true;
    const std::size_t slash = socketPath_.rfind('/');
    if (socketPath_.empty() || socketPath_[0] != '/' || slash + 1 >= socketPath_.size()) {
        IOLogAt(LogLevel::Error, "ZyrUSBDriver :: Start(): %s is not a socket path\n", socketPath_.c_str());
        return false;
    }
    folderPath_ = slash == 0 ? "/" : socketPath_.substr(0, slash);
    name_ = socketPath_.substr(slash + 1);
    group_ = policy_.groups.empty() ? ::getegid() : policy_.groups.front();
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    lookUps_ = std::make_unique<AccountLookUps>(
        accountDatabase_, policy_,
        AccountLookUps::Limits{limits_.maxClients, limits_.maxClientsPerUser, limits_.accountsKept});
    if (wake_ < 0 || !lookUps_->Start() || !PrepareFolder(folderPath_, name_) || !Bind(name_)) {
        Stop();
        return false;
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void UserClientServer::Stop() {
    {
        std::lock_guard guard(mutex_);  // so that no wait of the accepting thread misses it
        stopping_ = true;
    }
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
    changed_.notify_all();
    work_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // Look-ups stuck in the account database are left to end when it answers: nothing waits for them.
    if (lookUps_)
        for (int socket : lookUps_->Stop())
            ::close(socket);
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        // Only our own socket: another host may have taken the name since.
        struct stat info {};
        if (::fstatat(folder_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_ino == socketInode_)
            ::unlinkat(folder_, name_.c_str(), 0);
    }
    if (folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
        if (madeFolder_) ::rmdir(folderPath_.c_str());  // only when empty
        madeFolder_ = false;
    }
    {
        std::unique_lock lock(mutex_);
        for (std::uint64_t id : waiting_) {  // clients no worker has taken yet
            ::close(sessions_.at(id).socket);
            sessions_.erase(id);
        }
        waiting_.clear();
        for (auto& [id, session] : sessions_) {
            session.dropping = true;
            ::shutdown(session.socket, SHUT_RDWR);
        }
        changed_.wait(lock, [this] { return sessions_.empty() && workers_ == 0; });
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
}

void UserClientServer::AcceptLoop() {
    pollfd waiting[3] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}, {lookUps_->AnswersReady(), POLLIN, 0}};
    while (!stopping_) {
        if (::poll(waiting, 3, -1) < 0 && errno != EINTR) break;
        if (stopping_ || (waiting[1].revents & POLLIN)) break;
        if ((waiting[2].revents & POLLIN) && !TakeAnswered()) break;
        if (!(waiting[0].revents & POLLIN)) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The client stays queued; asking again at once would only spin.
                {
                    std::lock_guard guard(mutex_);
                    ++counts_.acceptFailures;
                    if (!outOfResources_)
                        IOLogAt(LogLevel::Error,
                                "ZyrUSBDriver :: AcceptLoop(): cannot take a client in: %s\n",
                                std::strerror(errno));
                    outOfResources_ = true;
                    DropSilentClient([](uid_t, std::size_t) { return true; });
                }
                PauseAccepting();
            }
            continue;
        }
        {
            std::lock_guard guard(mutex_);
            outOfResources_ = false;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            Refuse(socket, 0);
            continue;
        }
        if (!Judge(socket, peer.uid)) break;
    }
}

bool UserClientServer::Judge(int socket, uid_t uid) {
    if (IsAllowed(uid, {})) return Admit(socket, uid);
    if (policy_.groups.empty()) {
        Refuse(socket, uid);
        return true;
    }
    const auto decision = lookUps_->Ask(socket, uid);
    if (decision.displaced) TurnAwayFromLookUp(decision.displaced->socket, decision.displaced->uid, false);
    switch (decision.verdict) {
        case AccountLookUps::Verdict::Allowed:
            return Admit(socket, uid);
        case AccountLookUps::Verdict::Refused:
            Refuse(socket, uid);
            break;
        case AccountLookUps::Verdict::Waiting:
            break;
        case AccountLookUps::Verdict::UserFull:
        case AccountLookUps::Verdict::AllFull:
            TurnAwayFromLookUp(socket, uid, decision.verdict == AccountLookUps::Verdict::UserFull);
            break;
        case AccountLookUps::Verdict::NoThread: {
            {
                std::lock_guard guard(mutex_);
                ++counts_.threadFailures;
            }
            wire::SendMessageBy(socket, wire::TurnedAwayMessage(wire::TurnedAway::Busy),
                                std::chrono::steady_clock::now());
            ::close(socket);
            break;
        }
        case AccountLookUps::Verdict::Stopped:
            ::close(socket);
            return false;
    }
    return true;
}

bool UserClientServer::TakeAnswered() {
    bool serving = true;
    for (const auto& each : lookUps_->TakeAnswers()) {
        if (!serving)
            ::close(each.socket);
        else if (!each.allowed)
            Refuse(each.socket, each.uid);
        else
            serving = Admit(each.socket, each.uid);
    }
    return serving;
}

bool UserClientServer::Admit(int socket, uid_t uid) {
    bool userFull = false;
    const Room room = MakeRoom(uid, &userFull);
    if (room == Room::Stopping) {
        ::close(socket);
        return false;
    }
    if (room == Room::None)
        TurnAway(socket, uid, userFull);
    else
        StartSession(socket, uid);
    return true;
}

UserClientServer::Room UserClientServer::MakeRoom(uid_t uid, bool* userFull) {
    std::lock_guard guard(mutex_);
    if (stopping_) return Room::Stopping;
    ReleaseParked();
    const auto places = Places();
    std::size_t held = 0;
    for (const auto& [user, count] : places)
        held += count;
    const auto found = places.find(uid);
    const std::size_t own = found == places.end() ? 0 : found->second;
    *userFull = own >= limits_.maxClientsPerUser;
    // Clients let go keep their descriptors until their threads end, which takes a moment: they count
    // apart, up to as many again. Those giving their last answer are bounded by the workers instead
    // (each has its own): a client that connects again at once is never turned away for its own
    // session on its way out.
    std::size_t leaving = 0;
    for (const auto& [id, session] : sessions_)
        if (session.leaving) ++leaving;
    const bool table = sessions_.size() - leaving < 2 * limits_.maxClients;
    if (!*userFull && held < limits_.maxClients && table) return Room::Made;
    if (!table) return Room::None;
    // Accepting waits for nobody: a client at work is not pushed out, and none of a user who would hold
    // as many places as this one, or fewer, gives way to it either.
    const bool made = DropSilentClient(
        [&](uid_t user, std::size_t count) { return user == uid || (!*userFull && count >= own + 2); });
    return made ? Room::Made : Room::None;
}

std::map<uid_t, std::size_t> UserClientServer::Places() const {
    std::map<uid_t, std::size_t> places;
    for (const auto& [id, session] : sessions_)
        if (!session.dropping && !session.leaving) ++places[session.uid];
    return places;
}

bool UserClientServer::BlockUnread(Session& session) {
    // A block goes out only when nothing else lies unread, riding on its answer's first byte: once
    // nothing does, the client has read it, or it went with the client's socket.
    if (session.blockOut && !Unread(session.socket)) session.blockOut = false;
    return session.blockOut;
}

void UserClientServer::ReleaseParked() {
    bool released = false;
    for (auto& [id, session] : sessions_) {
        if (session.parked && !BlockUnread(session)) {
            session.parked = false;
            session.leaving = true;  // its worker lets it go
            released = true;
        }
    }
    if (released) changed_.notify_all();
}

bool UserClientServer::DropSilentClient(const std::function<bool(uid_t user, std::size_t places)>& allowed) {
    const auto places = Places();
    Session* silent = nullptr;
    std::size_t most = 0;
    for (auto& [id, session] : sessions_) {
        // Letting a client go while its block lies unread would free no place: the block stays in flight.
        if (!session.taken || session.busy || session.holding || session.dropping || session.leaving ||
            session.parked || BlockUnread(session))
            continue;
        const std::size_t count = places.at(session.uid);
        if (!allowed(session.uid, count)) continue;
        if (!silent || count > most || (count == most && session.lastHeard < silent->lastHeard)) {
            silent = &session;
            most = count;
        }
    }
    if (!silent) return false;
    silent->dropping = true;
    ++counts_.dropped;
    ::shutdown(silent->socket, SHUT_RDWR);  // its thread wakes and ends
    return true;
}

std::string UserClientServer::PlaceHolders() {
    struct Holder {
        uid_t uid = 0;
        std::size_t places = 0;
        std::size_t unread = 0;
    };
    std::map<uid_t, Holder> byUser;
    std::size_t letGo = 0;  // their descriptors still count until their threads end
    for (auto& [id, session] : sessions_) {
        if (session.leaving) continue;
        if (session.dropping) {
            ++letGo;
            continue;
        }
        Holder& holder = byUser[session.uid];
        holder.uid = session.uid;
        ++holder.places;
        if (BlockUnread(session)) ++holder.unread;
    }
    std::vector<Holder> holders;
    for (const auto& [user, holder] : byUser)
        holders.push_back(holder);
    std::stable_sort(holders.begin(), holders.end(),
                     [](const Holder& a, const Holder& b) { return a.places > b.places; });
    const auto counted = [](std::size_t count, const char* what) {
        return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    std::string text = holders.empty() ? "held by no client" : "held by ";
    // Those with the most places by name, the rest summed up: the line stays short however many
    // users share the places.
    for (std::size_t i = 0; i < holders.size() && i < kHoldersNamed; ++i) {
        if (i > 0) text += ", ";
        text += "user " + std::to_string(holders[i].uid) + " (" + counted(holders[i].places, "place");
        if (holders[i].unread > 0)
            text += ", " + std::to_string(holders[i].unread) + " with a block left unread";
        text += ")";
    }
    if (holders.size() > kHoldersNamed) {
        std::size_t places = 0;
        for (std::size_t i = kHoldersNamed; i < holders.size(); ++i)
            places += holders[i].places;
        text += ", " + counted(holders.size() - kHoldersNamed, "other user") + " (" +
                counted(places, "place") + ")";
    }
    if (letGo > 0) text += "; " + std::to_string(letGo) + " let go and not yet gone";
    return text;
}

void UserClientServer::TurnAway(int socket, uid_t uid, bool userFull) {
    auto say = NamedLately::Say::Nothing;
    std::optional<std::string> holders;
    std::size_t unread = 0;
    {
        std::lock_guard guard(mutex_);
        ++counts_.turnedAway;
        say = namedAway_.Next(uid);
        if (say == NamedLately::Say::Name) {
            for (auto& [id, session] : sessions_)
                if (session.uid == uid && !session.dropping && !session.leaving && BlockUnread(session))
                    ++unread;
            holders = PlaceHolders();
        }
    }
    if (holders && userFull)
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: AcceptLoop(): turned a client of user %u away: the user's other clients "
                "hold every place one user may have, %zu of them with a block left unread; %s\n",
                static_cast<unsigned>(uid), unread, holders->c_str());
    else if (holders)
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: AcceptLoop(): turned a client of user %u away: every place is held by "
                "a client at work, with a driver open, with a block left unread or of a user with no "
                "more places than its own; %s\n",
                static_cast<unsigned>(uid), holders->c_str());
    else if (say == NamedLately::Say::SumUp)
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: AcceptLoop(): turned clients of more than %zu users away within a minute "
                "for want of a place: the others go unnamed, and each user is named once a minute at most\n",
                kUsersNamed);
    // Told why, so that its application can tell its user; a new connection takes two bytes at once.
    wire::SendMessageBy(
        socket,
        wire::TurnedAwayMessage(userFull ? wire::TurnedAway::TooManySessions : wire::TurnedAway::Busy),
        std::chrono::steady_clock::now());
    ::close(socket);
}

void UserClientServer::TurnAwayFromLookUp(int socket, uid_t uid, bool userFull) {
    std::size_t waiting = 0;
    std::size_t own = 0;
    bool name = false;
    {
        std::lock_guard guard(mutex_);
        ++counts_.turnedAway;
        const TimePoint now = platform::Now();
        // Many user ids of one member may be turned away here: once in a while, the first it meets.
        if (!waitingNamed_ || now - *waitingNamed_ >= kNamingInterval) {
            waitingNamed_ = now;
            name = true;
        }
    }
    if (name) {
        waiting = lookUps_->Waiting();
        own = lookUps_->WaitingOf(uid);
    }
    if (name)
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: AcceptLoop(): turned a client of user %u away: %zu clients wait for the "
                "account database to answer, %zu of them of the user; others so turned away go unnamed "
                "for a minute\n",
                static_cast<unsigned>(uid), waiting, own);
    wire::SendMessageBy(
        socket,
        wire::TurnedAwayMessage(userFull ? wire::TurnedAway::TooManySessions : wire::TurnedAway::Busy),
        std::chrono::steady_clock::now());
    ::close(socket);
}

void UserClientServer::Refuse(int socket, uid_t uid) {
    auto say = NamedLately::Say::Nothing;
    {
        std::lock_guard guard(mutex_);
        ++counts_.refused;
        say = namedRefused_.Next(uid);
    }
    if (say == NamedLately::Say::Name)
        IOLogAt(LogLevel::Warning, "ZyrUSBDriver :: AcceptLoop(): refused a client of user %u\n",
                static_cast<unsigned>(uid));
    else if (say == NamedLately::Say::SumUp)
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: AcceptLoop(): refused clients of more than %zu users within a minute: the "
                "others go unnamed, and each user is named once a minute at most\n",
                kUsersNamed);
    // An empty message tells the client why it is let go: it is not allowed in, as opposed to a host
    // that is not there.
    wire::SendMessageBy(socket, {}, std::chrono::steady_clock::now());
    ::close(socket);
}

void UserClientServer::PauseAccepting() {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + limits_.backOff;
    changed_.wait_until(lock, until,
                        [&] { return stopping_.load() || std::chrono::steady_clock::now() >= until; });
}

void UserClientServer::StartSession(int socket, uid_t uid) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = nextSession_++;
    Session session;
    session.socket = socket;
    session.uid = uid;
    session.lastHeard = std::chrono::steady_clock::now();
    sessions_[id] = session;
    ++counts_.served;
    waiting_.push_back(id);
    // An idle worker for this one too, or as many workers as clients may be served at once.
    if (idleWorkers_ >= waiting_.size() || workers_ >= limits_.maxClients) {
        work_.notify_one();
        return;
    }
    // A worker of its own, with a small stack: a request needs little, and many clients must not
    // cost much. Workers stay for the clients that follow.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = ::pthread_create(
        &thread, &attributes,
        [](void* server) -> void* {
            static_cast<UserClientServer*>(server)->Work();
            return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    if (error == 0) {
        ++workers_;
        return;
    }
    ++counts_.threadFailures;
    IOLogAt(LogLevel::Error, "ZyrUSBDriver :: AcceptLoop(): no thread for a client: %s\n",
            std::strerror(error));
    if (workers_ > 0) return;  // one of those there are takes it when it is free
    waiting_.pop_back();
    sessions_.erase(id);
    ::close(socket);
    lock.unlock();
    changed_.notify_all();
    PauseAccepting();
}

void UserClientServer::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idleWorkers_;
        work_.wait(lock, [this] { return stopping_.load() || !waiting_.empty(); });
        --idleWorkers_;
        if (waiting_.empty()) break;  // stopping
        const std::uint64_t id = waiting_.front();
        waiting_.pop_front();
        Session& session = sessions_.at(id);
        session.taken = true;
        const int socket = session.socket;
        const uid_t uid = session.uid;
        lock.unlock();
        Serve(id, socket, uid);
        lock.lock();
        const auto letGo = LetPortsGo(id);
        lock.unlock();
        SayLetGo(letGo);
        lock.lock();
        KeepWhileBlockUnread(lock, id);
        // Gone and this worker free again in one step: the next client finds it waiting.
        sessions_.erase(id);
        ::close(socket);
        changed_.notify_all();
    }
    --workers_;
    changed_.notify_all();  // under the lock: Stop may destroy the server once it sees none left
}

bool UserClientServer::BeginRequest(std::uint64_t id) {
    std::lock_guard guard(mutex_);
    auto& session = sessions_.at(id);
    if (session.dropping) return false;  // the host let it go while the request arrived
    session.busy = true;
    return true;
}

void UserClientServer::Leave(std::uint64_t id) {
    {
        std::lock_guard guard(mutex_);
        auto& session = sessions_.at(id);
        session.busy = false;
        if (!BlockUnread(session)) session.leaving = true;  // else it keeps its place until it reads it
    }
    changed_.notify_all();
}

void UserClientServer::KeepWhileBlockUnread(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
    Session& session = sessions_.at(id);
    if (stopping_ || !BlockUnread(session)) return;
    // Closed now, the socket would leave the block in flight for as long as the client keeps its end,
    // counted against the host and against no user's places.
    session.parked = true;
    ::shutdown(session.socket, SHUT_RDWR);  // the client reads what lies there, then the end
    // What it sent that was never read goes, and every descriptor riding on it: its own socket among
    // them would keep that socket, and the block in it, for as long as this one stays.
    std::uint8_t ignored[4096];
    while (::recv(session.socket, ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
    }
    if (!parking_) {
        parking_ = true;
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: Serve(): a client of user %u is done but has left its block unread: it "
                "keeps its place until it reads the block or closes its socket\n",
                static_cast<unsigned>(session.uid));
    }
    while (session.parked && !stopping_) {
        changed_.wait_for(lock, kUnreadCheck);
        if (session.parked && !BlockUnread(session)) session.parked = false;
    }
    session.parked = false;
    if (std::none_of(sessions_.begin(), sessions_.end(), [](const auto& each) { return each.second.parked; }))
        parking_ = false;
}

void UserClientServer::EndRequest(std::uint64_t id, bool holding) {
    {
        std::lock_guard guard(mutex_);
        auto& session = sessions_.at(id);
        session.busy = false;
        // A port held is never let go for a newcomer, as an open driver is not.
        session.holding = holding || session.holdsPort;
        session.lastHeard = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void UserClientServer::Serve(std::uint64_t id, int socket, uid_t uid) {
    // No read waits longer than a client may stay silent; answers have deadlines of their own.
    const timeval idle = TimeValue(limits_.idleTimeout);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::unique_ptr<UserConnection> connection;
    wire::MessageReader reader(socket);
    std::vector<std::uint8_t> request;
    std::map<std::uint32_t, std::uint64_t> passed;
    while (true) {
        if (!reader.Pending() && !wire::WaitForInput(socket, limits_.idleTimeout)) {
            IOLogAt(LogLevel::Notice, "ZyrUSBDriver :: Serve(): a client silent for %lld ms was let go\n",
                    static_cast<long long>(limits_.idleTimeout.count()));
            std::lock_guard guard(mutex_);
            ++counts_.dropped;
            break;
        }
        if (!reader.Receive(request) || !BeginRequest(id)) break;
        const bool keepGoing = Answer(id, connection, socket, uid, request, passed);
        EndRequest(id, connection && connection->HoldsServiceOpen());
        if (request.capacity() > kRequestKept) std::vector<std::uint8_t>().swap(request);
        if (!keepGoing) break;
    }
    // A client that went away without closing has died: dropping the connection tells its user client.
    connection.reset();
}

IOReturn UserClientServer::HoldPort(std::uint64_t id, uid_t uid, std::uint32_t location,
                                    const std::vector<std::uint8_t>& token) {
    const std::string port = UsbPortPathOfLocationId(location);
    std::optional<uid_t> holder;
    std::vector<std::uint32_t> letGo;
    bool renewal = false;
    {
        std::lock_guard guard(mutex_);
        const auto held = holds_.find(location);
        if (held != holds_.end() && held->second.session != id &&
            (held->second.uid != uid || held->second.token != token)) {
            holder = held->second.uid;
        } else {
            renewal = held != holds_.end() && held->second.session == id;
            // One port a session: asked for another, it lets the first go.
            if (!renewal) letGo = LetPortsGo(id);
            holds_[location] = PortHoldRecord{uid, token, id};
            sessions_.at(id).holdsPort = true;
        }
    }
    SayLetGo(letGo);
    if (holder) {
        IOLogAt(LogLevel::Notice,
                "ZyrUSBDriver :: Serve(): user %u may not hold the headset at port %s: an application of "
                "user %u holds it for its update\n",
                static_cast<unsigned>(uid), port.c_str(), static_cast<unsigned>(*holder));
        return kIOReturnHeldElsewhere;
    }
    if (!renewal)
        IOLogAt(LogLevel::Info,
                "ZyrUSBDriver :: Serve(): user %u holds the headset at port %s for its update\n",
                static_cast<unsigned>(uid), port.c_str());
    return kIOReturnSuccess;
}

bool UserClientServer::HeldByAnother(const ServiceObject& service, uid_t uid,
                                     const std::vector<std::uint8_t>& token) {
    {
        std::lock_guard guard(mutex_);
        if (holds_.empty()) return false;
    }
    const auto path = backend_.GetPath(service);
    const auto location = path ? UsbLocationIdOfPath(*path) : std::nullopt;
    if (!location) return false;
    std::lock_guard guard(mutex_);
    const auto held = holds_.find(*location);
    if (held == holds_.end() || (held->second.uid == uid && held->second.token == token)) return false;
    ++counts_.heldAway;
    return true;
}

std::vector<std::uint32_t> UserClientServer::LetPortsGo(std::uint64_t id) {
    std::vector<std::uint32_t> letGo;
    for (auto held = holds_.begin(); held != holds_.end();) {
        if (held->second.session != id) {
            ++held;
            continue;
        }
        letGo.push_back(held->first);
        held = holds_.erase(held);
    }
    if (const auto session = sessions_.find(id); session != sessions_.end())
        session->second.holdsPort = false;
    return letGo;
}

void UserClientServer::SayLetGo(const std::vector<std::uint32_t>& locations) {
    for (const std::uint32_t location : locations)
        IOLogAt(LogLevel::Info, "ZyrUSBDriver :: Serve(): the headset at port %s is no longer held\n",
                UsbPortPathOfLocationId(location).c_str());
}

std::size_t UserClientServer::HeldPorts() const {
    std::lock_guard guard(mutex_);
    return holds_.size();
}

bool UserClientServer::Reply(int socket, uid_t uid, const std::vector<std::uint8_t>& answer, int fd) {
    if (wire::SendMessageBy(socket, answer, std::chrono::steady_clock::now() + limits_.answerTimeout, fd))
        return true;
    if (errno == ETIMEDOUT) {
        IOLogAt(
            LogLevel::Notice,
            "ZyrUSBDriver :: Serve(): a client of user %u that left its answer unread for %lld ms was let "
            "go\n",
            static_cast<unsigned>(uid), static_cast<long long>(limits_.answerTimeout.count()));
        std::lock_guard guard(mutex_);
        ++counts_.dropped;
    } else if (fd >= 0) {
        IOLogAt(LogLevel::Warning,
                "ZyrUSBDriver :: Serve(): cannot pass the shared block to a client of user %u: %s\n",
                static_cast<unsigned>(uid), std::strerror(errno));
    }
    return false;
}

bool UserClientServer::Answer(std::uint64_t id, std::unique_ptr<UserConnection>& connection, int socket,
                              uid_t uid, const std::vector<std::uint8_t>& request,
                              std::map<std::uint32_t, std::uint64_t>& passed) {
    wire::Reader reader(request);
    std::uint8_t op = 0;
    if (!reader.U8(op)) return false;
    wire::Writer answer;
    switch (static_cast<Op>(op)) {
        case Op::GetMatchingServices: {
            std::string className;
            if (connection || !reader.Text(className)) return false;
            std::vector<ServiceObject> services;
            const IOReturn result = backend_.GetMatchingServices(className, &services);
            answer.U32(static_cast<std::uint32_t>(result)).U32(static_cast<std::uint32_t>(services.size()));
            for (const auto& service : services)
                answer.U64(service.entryId).Text(service.className);
            Leave(id);
            Reply(socket, uid, answer.Data());
            return false;
        }
        case Op::GetPath: {
            ServiceObject service;
            std::string plane;
            if (connection || !ReadService(reader, service) || !reader.Text(plane)) return false;
            auto path = backend_.GetPath(service, plane);
            answer.U8(path ? 1 : 0);
            if (path) answer.Text(*path);
            Leave(id);
            Reply(socket, uid, answer.Data());
            return false;
        }
        case Op::GetProperty: {
            ServiceObject service;
            std::string key;
            if (connection || !ReadService(reader, service) || !reader.Text(key)) return false;
            auto value = backend_.GetProperty(service, key);
            answer.U8(value ? 1 : 0);
            if (value) answer.Property(*value);
            Leave(id);
            Reply(socket, uid, answer.Data());
            return false;
        }
        case Op::Open: {
            ServiceObject service;
            std::uint32_t type = 0;
            std::uint32_t count = 0;
            if (connection || !ReadService(reader, service) || !reader.U32(type) || !reader.U32(count) ||
                count > 64)
                return false;
            PropertyTable properties;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string key;
                PropertyValue value;
                if (!reader.Text(key) || !reader.Property(value)) return false;
                properties.emplace(std::move(key), std::move(value));
            }
            // A client that sends no token is no application that could hold a port.
            std::vector<std::uint8_t> token;
            if (!reader.Bytes(token)) token.clear();
            const IOReturn result = HeldByAnother(service, uid, token)
                                        ? kIOReturnHeldElsewhere
                                        : backend_.Open(service, type, &connection, properties);
            answer.U32(static_cast<std::uint32_t>(result));
            if (result != kIOReturnSuccess) Leave(id);
            return Reply(socket, uid, answer.Data()) && result == kIOReturnSuccess;
        }
        case Op::CallMethod: {
            std::uint32_t selector = 0;
            std::uint32_t scalarCount = 0;
            if (!connection || !reader.U32(selector) || !reader.U32(scalarCount) || scalarCount > 64)
                return false;
            std::vector<std::uint64_t> scalars(scalarCount);
            for (auto& scalar : scalars)
                if (!reader.U64(scalar)) return false;
            std::vector<std::uint8_t> structure;
            std::uint32_t scalarCapacity = 0;
            std::uint32_t structureCapacity = 0;
            if (!reader.Bytes(structure) || !reader.U32(scalarCapacity) || !reader.U32(structureCapacity))
                return false;
            if (scalarCapacity != kAbsent) scalarCapacity = std::min<std::uint32_t>(scalarCapacity, 64);
            if (structureCapacity != kAbsent)
                structureCapacity = std::min<std::uint32_t>(structureCapacity, wire::kMaximumStructureOutput);
            std::vector<std::uint64_t> scalarsOut(scalarCapacity == kAbsent ? 0 : scalarCapacity);
            std::vector<std::uint8_t> structureOut(structureCapacity == kAbsent ? 0 : structureCapacity);
            std::uint32_t scalarsOutCount = static_cast<std::uint32_t>(scalarsOut.size());
            std::size_t structureOutSize = structureOut.size();
            const IOReturn result = connection->CallMethod(
                selector, scalars, structure, scalarsOut.data(),
                scalarCapacity == kAbsent ? nullptr : &scalarsOutCount, structureOut.data(),
                structureCapacity == kAbsent ? nullptr : &structureOutSize);
            // A failed call has no output: what was made room for is not an answer.
            if (scalarCapacity == kAbsent || result != kIOReturnSuccess) scalarsOutCount = 0;
            if (structureCapacity == kAbsent || result != kIOReturnSuccess) structureOutSize = 0;
            answer.U32(static_cast<std::uint32_t>(result)).U32(scalarsOutCount);
            for (std::uint32_t i = 0; i < scalarsOutCount; ++i)
                answer.U64(scalarsOut[i]);
            // After the call: an open or a close it made shows at once.
            answer.Bytes(structureOut.data(), structureOutSize).U64(connection->MemoryGeneration());
            return Reply(socket, uid, answer.Data());
        }
        case Op::MapMemory: {
            std::uint32_t type = 0;
            if (!connection || !reader.U32(type)) return false;
            // Before the call: a change while it runs shows in the next answer.
            const std::uint64_t generation = connection->MemoryGeneration();
            std::unique_ptr<MappedMemory> mapping;
            IOReturn result = connection->MapMemory(type, &mapping);
            int fd = mapping ? mapping->FileDescriptor() : -1;
            if (result == kIOReturnSuccess && fd < 0) result = kIOReturnNoMemory;
            // A descriptor waits in the client's socket until it is read, and counts against the
            // host's user meanwhile; past the limit no client of the host gets one. So one crosses
            // once per open (the client keeps its mapping while the generation stays), never while
            // the client has answers unread, and the client keeps its place until it has read it.
            const auto given = passed.find(type);
            if (result != kIOReturnSuccess || (given != passed.end() && given->second == generation)) {
                fd = -1;
            } else if (Unread(socket)) {
                fd = -1;
                result = kIOReturnBusy;
                std::lock_guard guard(mutex_);
                if (!refusingMemory_)
                    IOLogAt(LogLevel::Warning,
                            "ZyrUSBDriver :: Serve(): refused the shared block to a client of user %u: its "
                            "earlier answers are unread\n",
                            static_cast<unsigned>(uid));
                refusingMemory_ = true;
            }
            answer.U32(static_cast<std::uint32_t>(result))
                .U64(mapping && result == kIOReturnSuccess ? mapping->Length() : 0)
                .U64(generation);
            if (fd >= 0) {
                std::lock_guard guard(mutex_);
                sessions_.at(id).blockOut = true;
            }
            if (!Reply(socket, uid, answer.Data(), fd)) return false;
            if (fd >= 0) {
                passed[type] = generation;
                std::lock_guard guard(mutex_);
                refusingMemory_ = false;
            }
            return true;
        }
        case Op::Hold: {
            std::uint32_t location = 0;
            std::vector<std::uint8_t> token;
            if (connection || !reader.U32(location) || !reader.Bytes(token) ||
                token.size() != wire::kApplicationTokenSize || location == 0)
                return false;
            const IOReturn result = HoldPort(id, uid, location, token);
            answer.U32(static_cast<std::uint32_t>(result));
            if (result != kIOReturnSuccess) Leave(id);
            return Reply(socket, uid, answer.Data()) && result == kIOReturnSuccess;
        }
        case Op::Close: {
            if (!connection) return false;
            const IOReturn result = connection->Close();
            connection.reset();
            answer.U32(static_cast<std::uint32_t>(result));
            Leave(id);
            Reply(socket, uid, answer.Data());
            return false;
        }
    }
    return false;
}

}  // namespace platform::kernel
