#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace platform::store {

// The per-user defaults database: typed values by key in an XML property list, written through at
// once (temporary file and rename) so that values survive a crash. Setting a value a key already
// holds writes nothing. Values of kinds it does not offer (dictionaries, arrays of other than texts: a
// newer version's, another tool's) are written back as they were read. A file that is there but does
// not read as a dictionary is the user's: it is kept aside (KeepAside) and the database starts empty;
// when it cannot be moved, or could not be read for a passing reason (no file descriptor left, say),
// nothing is written over it and values set in this run live in memory only. A link is written through,
// and a link to nothing makes its target.
class UserDefaults {
  public:
    using Value = std::variant<bool, std::int64_t, double, std::string, WallTime, std::vector<std::string>,
                               std::vector<std::uint8_t>>;

    static UserDefaults& Standard();
    explicit UserDefaults(std::string path);

    std::optional<Value> Object(const std::string& key) const;
    std::optional<std::string> String(const std::string& key) const;
    std::optional<bool> Bool(const std::string& key) const;
    std::optional<std::int64_t> Integer(const std::string& key) const;
    std::optional<double> Double(const std::string& key) const;
    std::optional<WallTime> Date(const std::string& key) const;
    std::optional<std::vector<std::string>> StringArray(const std::string& key) const;

    bool Set(const std::string& key, Value value);
    bool Remove(const std::string& key);
    bool RemoveAll();
    std::vector<std::string> Keys() const;

    const std::string& Path() const { return path_; }
    // Forgets what was read and reads the file at the standard place again (tests change the place).
    void Reopen();

  private:
    void LoadLocked();
    bool SaveLocked();

    mutable std::mutex mutex_;
    std::string path_;
    std::map<std::string, Value> values_;
    // What the file held of kinds the store does not offer, as read (libplist's nodes).
    std::map<std::string, std::shared_ptr<void>> unread_;
    bool unsaved_ = false;      // the last write failed: the file lags behind `values_`
    bool heldInPlace_ = false;  // a file that did not read stays where it is: never written over
};

}  // namespace platform::store
