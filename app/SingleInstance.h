#pragma once

#include <QObject>

#include <functional>
#include <string>

class QLocalServer;

// One application per user and data folder: the first start holds a lock and listens on a local
// socket; a later start asks it to come forward (the platform's reopen) and ends.
class SingleInstance final : public QObject {
    Q_OBJECT

  public:
    // `folder`: where the lock and the socket live (the user's runtime folder); `key` names the
    // application instance (from its data folder).
    SingleInstance(std::string folder, std::string key);
    ~SingleInstance() override;

    // For the data folder in use, in the user's runtime folder.
    static std::string DefaultFolder();
    static std::string DefaultKey();

    // True when this process is the first: it then serves hand-overs with `reopen`. False when
    // another instance runs.
    bool Claim(std::function<void()> reopen);
    // Asks the running instance to come forward; true when it answered.
    bool HandOver() const;

    const std::string& SocketPath() const { return socketPath_; }

    static constexpr int kHandOverTimeoutMs = 3000;

  private:
    void Serve();

    std::string lockPath_;
    std::string socketPath_;
    int lockFile_ = -1;
    QLocalServer* server_ = nullptr;
    std::function<void()> reopen_;
};
