#pragma once

#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLocalServer;

// One application per user and data folder: the first start holds a lock and listens on a local
// socket; a later start asks it to come forward (the platform's reopen) and ends. The lock and the
// socket live in a folder only the user can enter, so nobody else can take their place.
class SingleInstance final {
  public:
    enum class Role {
        First,   // this process holds the lock: it runs the application and serves hand-overs
        Second,  // another process holds it: hand over to it
        Alone,   // no private folder or lock to be had: run without a guard
    };

    // `folder`: where the lock and the socket live; `key` names the application instance (from its
    // data folder). A socket path in `folder` that a socket address cannot hold goes to `shortFolder`
    // instead (made private when it is missing).
    SingleInstance(std::string folder, std::string key, std::string shortFolder = ShortFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The user's runtime folder when it is private (owned by the user, closed to others); else the
    // folder "instance" under the data folder, made private. None when neither can be had.
    static std::optional<std::string> DefaultFolder();
    static std::string DefaultKey();
    // The user's own folder for sockets whose place in the lock's folder is too long to bind:
    // "/tmp/corvane-updater-<uid>".
    static std::string ShortFolder();
    // `folder` made when missing (mode 0700, parents included) and accepted only when it is a real
    // folder of this user that nobody else may enter.
    static bool MakePrivateFolder(const std::string& folder);

    // Takes the lock; needs no application object, so a second start ends before it makes one.
    Role Claim();
    // Serves hand-overs with `reopen` on the application's event loop, as long as the application
    // object lives. First only. False with Why() set when it cannot listen.
    bool Serve(std::function<void()> reopen);
    // Asks the running instance to come forward; true when it answered. After a Claim that found
    // another instance, waits up to `patienceMs` for it to listen. False with `why` set.
    bool HandOver(std::string* why = nullptr, int patienceMs = kHandOverTimeoutMs) const;
    // Why the last Serve failed.
    const std::string& Why() const { return why_; }

    const std::string& LockPath() const { return lockPath_; }
    const std::string& SocketPath() const { return socketPath_; }

    static constexpr int kHandOverTimeoutMs = 3000;
    // How long a start waits before it asks again an instance that does not listen yet.
    static constexpr std::chrono::milliseconds kRetryPause{20};

  private:
    std::string folder_;
    std::string lockPath_;
    std::string socketPath_;
    std::string socketFolder_;  // none when the socket lives beside the lock
    std::string why_;
    int lockFile_ = -1;
    bool anotherHoldsLock_ = false;
    QPointer<QLocalServer> server_;
    std::function<void()> reopen_;
};
