#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/store/Places.h"

namespace {

constexpr char kReopen[] = "reopen\n";
constexpr char kDone[] = "ok\n";
constexpr std::size_t kLongestLine = 64;

bool IsPrivate(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// A real folder (no link) of this user that nobody else may enter.
bool IsPrivateFolder(const std::string& folder) {
    struct stat info {};
    return !folder.empty() && folder.front() == '/' && ::lstat(folder.c_str(), &info) == 0 && IsPrivate(info);
}

bool PeerIsThisUser(int descriptor) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// On the program's clock, as every time-out of the program is.
using Deadline = platform::TimePoint;

int MillisecondsLeft(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitFor(int descriptor, short events, Deadline deadline) {
    pollfd entry{descriptor, events, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

enum class Reached { Yes, NobodyListens, No };

// One exchange with the instance listening at `path`: the request, then its one-line answer.
Reached Exchange(const std::string& path, Deadline deadline, std::string& why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        why = "the socket path " + path + " is too long for a socket address";
        return Reached::No;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0) {
        why = std::string("no socket: ") + std::strerror(errno);
        return Reached::No;
    }
    if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int failure = errno;
        why = "cannot connect to " + path + ": " + std::strerror(failure);
        return failure == ENOENT || failure == ECONNREFUSED ? Reached::NobodyListens : Reached::No;
    }
    // Only the user can enter the folder; an answer from anyone else is no answer.
    if (!PeerIsThisUser(socket.Get())) {
        why = path + " is served by another user";
        return Reached::No;
    }
    why = "the running instance did not answer on " + path;
    std::size_t sent = 0;
    while (sent < sizeof kReopen - 1) {
        if (!WaitFor(socket.Get(), POLLOUT, deadline)) return Reached::No;
        const ssize_t wrote = ::send(socket.Get(), kReopen + sent, sizeof kReopen - 1 - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return Reached::No;
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    while (answer.size() < kLongestLine && (answer.empty() || answer.back() != '\n')) {
        if (!WaitFor(socket.Get(), POLLIN, deadline)) return Reached::No;
        char byte = 0;
        const ssize_t got = ::recv(socket.Get(), &byte, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Reached::No;
        answer.push_back(byte);
    }
    if (answer != kDone) return Reached::No;
    why.clear();
    return Reached::Yes;
}

// What the holder of the lock writes into it: where it listens, one line. A reader that finds no
// whole line finds nothing yet.
bool Record(int lock, const std::string& line) {
    if (::ftruncate(lock, 0) != 0) return false;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t wrote =
            ::pwrite(lock, line.data() + written, line.size() - written, static_cast<off_t>(written));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        written += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::optional<std::string> Recorded(int lock) {
    char buffer[sizeof(sockaddr_un::sun_path) + 1];
    ssize_t got = 0;
    do {
        got = ::pread(lock, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 2 || buffer[got - 1] != '\n') return std::nullopt;
    std::string path(buffer, static_cast<std::size_t>(got - 1));
    if (path.front() != '/' || path.find_first_of(std::string("\n\0", 2)) != std::string::npos)
        return std::nullopt;
    return path;
}

// Where the data folder's own files lie: a lock here is met by every start on that folder.
std::string InstanceFolder() {
    return platform::store::LibraryFolder() + "/Corvane/Corvane Updater/instance";
}

}  // namespace

SingleInstance::SingleInstance(Places places) : places_(std::move(places)) {
    if (places_.lockFolder.empty()) return;
    lockPath_ = places_.lockFolder + "/" + places_.lockName;
    if (places_.socketFolder.empty()) return;
    socketFolder_ = places_.socketFolder;
    socketPath_ = socketFolder_ + "/" + places_.socketName;
    // A deep home or runtime folder leaves no room in a socket address: the socket then lives in a
    // short folder of the user's own, still named after the data folder.
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        socketFolder_ = places_.shortFolder;
        socketInShortFolder_ = true;
        socketPath_ = socketFolder_ + "/" + places_.socketName;
    }
}

SingleInstance::SingleInstance(std::string folder, std::string key, std::string shortFolder)
    : SingleInstance(Places{folder, "corvane-updater-" + key + ".lock", folder,
                            "corvane-updater-" + key + ".sock", std::move(shortFolder)}) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    delete server_.data();
    // Nobody listens where the lock said any more.
    if (holdsLock_) Record(lockFile_, "");
    if (lockFile_ >= 0) ::close(lockFile_);
}

bool SingleInstance::MakePrivateFolder(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(folder.c_str(), &info) != 0) return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // A folder of ours that a wide umask left open is closed again.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return IsPrivateFolder(folder);
}

SingleInstance::Places SingleInstance::DefaultPlaces() {
    // The lock's name says nothing of the folder's path: one folder reached by two paths (a link, a
    // different $HOME) still has one lock.
    const std::string own = InstanceFolder();
    return Places{MakePrivateFolder(own) ? own : std::string(), "corvane-updater.lock",
                  DefaultFolder().value_or(""), "corvane-updater-" + DefaultKey() + ".sock", ShortFolder()};
}

std::optional<std::string> SingleInstance::DefaultFolder() {
    // The runtime folder only when it is what it should be: another user's (after su) or an open one
    // would let others take the socket's place.
    if (std::string runtime = platform::store::Environment("XDG_RUNTIME_DIR");
        !runtime.empty() && IsPrivateFolder(runtime))
        return runtime;
    const std::string own = InstanceFolder();
    if (MakePrivateFolder(own)) return own;
    return std::nullopt;
}

std::string SingleInstance::ShortFolder() { return "/tmp/corvane-updater-" + std::to_string(::geteuid()); }

std::string SingleInstance::DefaultKey() {
    // Applications on other data folders share the runtime folder: each listens under a name of its own.
    const QByteArray folder = QByteArray::fromStdString(platform::store::LibraryFolder());
    return QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16).toStdString();
}

int SingleInstance::OpenLock(int flags) const {
    if (lockPath_.empty()) return -1;
    Descriptor folder(::open(places_.lockFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.Get() < 0 || ::fstat(folder.Get(), &info) != 0 || !IsPrivate(info)) return -1;
    const int lock = ::openat(folder.Get(), places_.lockName.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return -1;
    if (::fstat(lock, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(lock);
        return -1;
    }
    return lock;
}

std::optional<std::string> SingleInstance::RecordedSocketPath() const {
    const Descriptor opened(lockFile_ < 0 ? OpenLock(O_RDONLY) : -1);
    const int lock = lockFile_ >= 0 ? lockFile_ : opened.Get();
    if (lock < 0) return std::nullopt;
    return Recorded(lock);
}

SingleInstance::Role SingleInstance::Claim() {
    if (lockFile_ >= 0) return holdsLock_ ? Role::First : Role::Second;
    const int lock = OpenLock(O_RDWR | O_CREAT);
    if (lock < 0) return Role::Alone;
    // An open file description's lock: it goes with the process however it ends, is not dropped when
    // another descriptor of the file closes, and reaches the server of a folder on NFS.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lock, F_OFD_SETLK, &whole) == 0) {
        lockFile_ = lock;
        holdsLock_ = true;
        Record(lock, "");  // where a crashed holder listened is nobody's
        return Role::First;
    }
    anotherHoldsLock_ = errno == EAGAIN || errno == EACCES;
    if (!anotherHoldsLock_) {
        ::close(lock);
        return Role::Alone;
    }
    lockFile_ = lock;  // to read where the holder listens
    return Role::Second;
}

bool SingleInstance::Serve(std::function<void()> reopen) {
    auto* application = QCoreApplication::instance();
    if (!holdsLock_ || application == nullptr || server_) {
        why_ = !holdsLock_ ? "this start does not hold the instance lock" : "no application to serve";
        return false;
    }
    if (socketPath_.empty()) {
        why_ = "no private folder to listen in";
        return false;
    }
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        why_ = "the socket path " + socketPath_ + " is too long for a socket address";
        return false;
    }
    // Others must not be able to place a socket of their own where a second start looks.
    if (socketInShortFolder_ ? !MakePrivateFolder(socketFolder_) : !IsPrivateFolder(socketFolder_)) {
        why_ = socketFolder_ + " is not a private folder of this user";
        return false;
    }
    reopen_ = std::move(reopen);
    ::unlink(socketPath_.c_str());  // left by a crash: the lock says nobody else serves here
    server_ = new QLocalServer(application);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server_, &QLocalServer::newConnection, server_, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            if (!PeerIsThisUser(static_cast<int>(client->socketDescriptor()))) {
                client->abort();
                client->deleteLater();
                continue;
            }
            QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
                if (!client->canReadLine()) {
                    if (client->bytesAvailable() > static_cast<qint64>(kLongestLine)) client->abort();
                    return;
                }
                if (client->readLine(kLongestLine) == kReopen) {
                    if (reopen_) reopen_();
                    client->write(kDone);
                    client->flush();
                }
                client->disconnectFromServer();
            });
        }
    });
    if (!server_->listen(QString::fromStdString(socketPath_))) {
        why_ = "cannot listen on " + socketPath_ + ": " + server_->errorString().toStdString();
        delete server_.data();
        return false;
    }
    // A second start whose environment puts its socket elsewhere reads here where this one listens.
    if (!Record(lockFile_, socketPath_ + "\n")) {
        why_ = "cannot record in " + lockPath_ + " where this start listens: " + std::strerror(errno);
        server_->close();
        delete server_.data();
        return false;
    }
    why_.clear();
    return true;
}

bool SingleInstance::HandOver(std::string* why, int patienceMs) const {
    std::string reason;
    const auto fail = [&] {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (lockPath_.empty()) {
        reason = "no instance folder";
        return fail();
    }
    const Deadline deadline = platform::Now() + std::chrono::milliseconds(patienceMs);
    while (true) {
        // Where the holder says it listens; while it says nothing, where a start like this one would.
        const std::string path = RecordedSocketPath().value_or(socketPath_);
        if (path.empty()) {
            reason = "no folder to look for the running instance in";
        } else {
            switch (Exchange(path, deadline, reason)) {
                case Reached::Yes:
                    return true;
                case Reached::No:
                    return fail();
                case Reached::NobodyListens:
                    break;
            }
        }
        // The instance that holds the lock may still be starting: wait for it to listen.
        if (!anotherHoldsLock_) return fail();
        if (MillisecondsLeft(deadline) == 0) {
            reason = "the instance that holds " + lockPath_ + " does not listen on " +
                     (path.empty() ? std::string("any socket it recorded") : path);
            return fail();
        }
        platform::SleepFor(kRetryPause);
    }
}
