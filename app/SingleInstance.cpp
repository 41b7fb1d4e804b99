#include "app/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/store/Places.h"

namespace {
constexpr char kReopen[] = "reopen\n";
constexpr char kDone[] = "ok\n";
}  // namespace

SingleInstance::SingleInstance(std::string folder, std::string key) {
    QDir().mkpath(QString::fromStdString(folder));
    lockPath_ = folder + "/corvane-updater-" + key + ".lock";
    socketPath_ = folder + "/corvane-updater-" + key + ".sock";
}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) server_->close();
    if (lockFile_ >= 0) ::close(lockFile_);
}

std::string SingleInstance::DefaultFolder() {
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) runtime = QDir::tempPath();
    return runtime.toStdString();
}

std::string SingleInstance::DefaultKey() {
    // One instance per data folder: a run with folders of its own is an application of its own.
    const QByteArray folder = QByteArray::fromStdString(platform::store::LibraryFolder());
    return QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16).toStdString();
}

bool SingleInstance::Claim(std::function<void()> reopen) {
    lockFile_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock goes with the process, however it ends.
    if (lockFile_ < 0 || ::flock(lockFile_, LOCK_EX | LOCK_NB) != 0) {
        if (lockFile_ >= 0) ::close(lockFile_);
        lockFile_ = -1;
        return false;
    }
    reopen_ = std::move(reopen);
    QLocalServer::removeServer(QString::fromStdString(socketPath_));  // a socket left by a crash
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::Serve);
    server_->listen(QString::fromStdString(socketPath_));
    return true;
}

void SingleInstance::Serve() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > 64) client->abort();  // not one of ours
                return;
            }
            const QByteArray line = client->readLine(64);
            if (line == kReopen) {
                if (reopen_) reopen_();
                client->write(kDone);
                client->flush();
            }
            client->disconnectFromServer();
        });
    }
}

bool SingleInstance::HandOver() const {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath_));
    if (!socket.waitForConnected(kHandOverTimeoutMs)) return false;
    socket.write(kReopen);
    if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kHandOverTimeoutMs)) return false;
    }
    return socket.readLine(64) == kDone;
}
