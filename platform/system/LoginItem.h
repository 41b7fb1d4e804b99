#pragma once

#include <memory>
#include <string>

namespace platform::system {

// The user's login items: programs the desktop starts when the user logs in. On Linux an XDG
// autostart entry ("<config>/autostart/corvane-updater.desktop") whose Exec runs the application, only
// while its TryExec program is there.
class LoginItems {
  public:
    virtual ~LoginItems() = default;
    // Whether an enabled entry starts `application` (an absolute path).
    virtual bool Contains(const std::string& application) = 0;
    // Adds the entry for `application`, replacing one that starts something else.
    virtual bool Add(const std::string& application) = 0;
    // Removes the entry when it starts `application`.
    virtual bool Remove(const std::string& application) = 0;
};

class XdgAutostart final : public LoginItems {
  public:
    // `folder`: the autostart folder; by default $XDG_CONFIG_HOME/autostart (~/.config/autostart).
    explicit XdgAutostart(std::string folder = DefaultFolder());
    static std::string DefaultFolder();
    static constexpr const char* kFileName = "corvane-updater.desktop";

    bool Contains(const std::string& application) override;
    bool Add(const std::string& application) override;
    bool Remove(const std::string& application) override;

    std::string EntryPath() const { return folder_ + "/" + kFileName; }
    // The Exec value that runs `application` with no arguments, quoted as desktop entries quote.
    static std::string ExecValue(const std::string& application);
    // The program an Exec value (as written in the file) runs: its first argument, unquoted; "" when
    // it cannot be read.
    static std::string ProgramOfExec(const std::string& value);

  private:
    std::string folder_;
};

// The process's login items (the application's autostart entry unless a test bound others).
std::shared_ptr<LoginItems> GetLoginItems();
void SetLoginItems(std::shared_ptr<LoginItems> items);

}  // namespace platform::system
