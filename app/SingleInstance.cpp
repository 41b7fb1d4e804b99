#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string key, std::string shortFolder)
    : folder_(std::move(folder)) {
    if (folder_.empty()) return;
    lockPath_ = folder_ + "/corvane-updater-" + key + ".lock";
    const std::string name = "/corvane-updater-" + key + ".sock";
    socketPath_ = folder_ + name;
    // A deep home or runtime folder leaves no room in a socket address: the socket then lives in a
    // short folder of the user's own, still named after the data folder.
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        socketFolder_ = std::move(shortFolder);
        socketPath_ = socketFolder_ + name;
    }
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    delete server_.data();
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

std::optional<std::string> SingleInstance::DefaultFolder() {
    // The runtime folder only when it is what it should be: another user's (after su) or an open one
    // would let others take the lock's place.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && IsPrivateFolder(runtime))
        return std::string(runtime);
    const std::string own = platform::store::LibraryFolder() + "/Corvane/Corvane Updater/instance";
    if (MakePrivateFolder(own)) return own;
    return std::nullopt;
}

std::string SingleInstance::ShortFolder() { return "/tmp/corvane-updater-" + std::to_string(::geteuid()); }

std::string SingleInstance::DefaultKey() {
    // One instance per data folder: a run with folders of its own is an application of its own.
    const QByteArray folder = QByteArray::fromStdString(platform::store::LibraryFolder());
    return QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16).toStdString();
}

SingleInstance::Role SingleInstance::Claim() {
    if (folder_.empty()) return Role::Alone;
    Descriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.Get() < 0 || ::fstat(folder.Get(), &info) != 0 || !IsPrivate(info)) return Role::Alone;
    const std::string name = lockPath_.substr(folder_.size() + 1);
    const int lock = ::openat(folder.Get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return Role::Alone;
    if (::fstat(lock, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(lock);
        return Role::Alone;
    }
    // The lock goes with the process, however it ends.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        lockFile_ = lock;
        return Role::First;
    }
    anotherHoldsLock_ = errno == EWOULDBLOCK;
    ::close(lock);
    return anotherHoldsLock_ ? Role::Second : Role::Alone;
}

bool SingleInstance::Serve(std::function<void()> reopen) {
    auto* application = QCoreApplication::instance();
    if (lockFile_ < 0 || application == nullptr || server_) {
        why_ = lockFile_ < 0 ? "this start does not hold the instance lock" : "no application to serve";
        return false;
    }
    if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
        why_ = "the socket path " + socketPath_ + " is too long for a socket address";
        return false;
    }
    // Others must not be able to place a socket of their own where a second start looks.
    if (!socketFolder_.empty() && !MakePrivateFolder(socketFolder_)) {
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
    if (server_->listen(QString::fromStdString(socketPath_))) {
        why_.clear();
        return true;
    }
    why_ = "cannot listen on " + socketPath_ + ": " + server_->errorString().toStdString();
    delete server_.data();
    return false;
}

bool SingleInstance::HandOver(std::string* why, int patienceMs) const {
    std::string reason;
    const auto fail = [&] {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (socketPath_.empty()) {
        reason = "no instance folder";
        return fail();
    }
    const Deadline deadline = platform::Now() + std::chrono::milliseconds(patienceMs);
    while (true) {
        switch (Exchange(socketPath_, deadline, reason)) {
            case Reached::Yes:
                return true;
            case Reached::No:
                return fail();
            case Reached::NobodyListens:
                break;
        }
        // The instance that holds the lock may still be starting: wait for it to listen.
        if (!anotherHoldsLock_) return fail();
        if (MillisecondsLeft(deadline) == 0) {
            reason = "the instance that holds " + lockPath_ + " does not listen on " + socketPath_;
            return fail();
        }
        platform::SleepFor(kRetryPause);
    }
}
