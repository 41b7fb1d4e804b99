#pragma once

#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLocalServer;

// One application per user and data folder: the first start holds a lock and listens on a local
// socket; a later start asks it to come forward (the platform's reopen) and ends. The lock lives in
// the data folder, so every start on that folder meets it whatever its environment; the lock records
// where its holder listens, so a start whose runtime folder differs still finds it. Both live in
// folders only the user can enter, so nobody else can take their place.
class SingleInstance final {
  public:
    enum class Role {
        First,   // this process holds the lock: it runs the application and serves hand-overs
        Second,  // another process holds it: hand over to it
        Alone,   // no private folder or lock to be had: run without a guard
    };

    struct Places {
        std::string lockFolder;  // a private folder; the lock in it decides
        std::string lockName;
        std::string socketFolder;  // where this start listens when it holds the lock
        std::string socketName;
        // Where the socket goes when its path in `socketFolder` is too long for a socket address
        // (made private when it is missing).
        std::string shortFolder;
    };

    explicit SingleInstance(Places places);
    // The lock and the socket both in `folder`, named after `key`.
    SingleInstance(std::string folder, std::string key, std::string shortFolder = ShortFolder());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The application's own: the lock in the folder "instance" under the data folder (made private),
    // the socket in DefaultFolder(), named after DefaultKey(). No lock folder when it cannot be made.
    static Places DefaultPlaces();
    // Where a start listens: the user's runtime folder when it is private (owned by the user, closed
    // to others); else the folder "instance" under the data folder, made private. None when neither
    // can be had.
    static std::optional<std::string> DefaultFolder();
    static std::string DefaultKey();
    // The user's own folder for sockets whose place in their folder is too long to bind:
    // "/tmp/corvane-updater-<uid>".
    static std::string ShortFolder();
    // `folder` made when missing (mode 0700, parents included) and accepted only when it is a real
    // folder of this user that nobody else may enter.
    static bool MakePrivateFolder(const std::string& folder);

    // Takes the lock; needs no application object, so a second start ends before it makes one.
    Role Claim();
    // Serves hand-overs with `reopen` on the application's event loop, as long as the application
    // object lives, and records in the lock where it listens. First only. False with Why() set when
    // it cannot listen.
    bool Serve(std::function<void()> reopen);
    // Asks the running instance to come forward where the lock says it listens (where this start
    // would listen while it says nothing); true when it answered. After a Claim that found another
    // instance, waits up to `patienceMs` for it to listen. False with `why` set.
    bool HandOver(std::string* why = nullptr, int patienceMs = kHandOverTimeoutMs) const;
    // Why the last Serve failed.
    const std::string& Why() const { return why_; }

    const std::string& LockPath() const { return lockPath_; }
    // Where this start listens, or would.
    const std::string& SocketPath() const { return socketPath_; }

    static constexpr int kHandOverTimeoutMs = 3000;
    // How long a start waits before it asks again an instance that does not listen yet.
    static constexpr std::chrono::milliseconds kRetryPause{20};

  private:
    // The lock file opened with `flags`, without following links, when it and its folder are private.
    int OpenLock(int flags) const;
    // Where the holder of the lock says it listens; none while it says nothing.
    std::optional<std::string> RecordedSocketPath() const;

    Places places_;
    std::string lockPath_;
    std::string socketPath_;
    std::string socketFolder_;          // the folder the socket lives in
    bool socketInShortFolder_ = false;  // then made private before listening
    std::string why_;
    int lockFile_ = -1;  // open in both roles: the first holds its lock, the second reads it
    bool holdsLock_ = false;
    bool anotherHoldsLock_ = false;
    QPointer<QLocalServer> server_;
    std::function<void()> reopen_;
};
