#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by identity only
    UserInfo userInfo;

    // The entry as text; absent when missing or not a text.
    std::optional<std::string> Text(const std::string& key) const;

    template <typename T>
    const T* Get(const std::string& key) const {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

// Observers are called synchronously, on the posting thread, in the order they were added.
class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    static NotificationCenter& Default();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An empty name observes every notification; a sender restricts it to that sender's posts.
    Token AddObserver(std::string name, Observer observer, const void* sender = nullptr);
    // After it returns, the observer is not called by any post that starts later.
    void RemoveObserver(Token token);
    void Post(const Notification& notification);
    void Post(std::string name, UserInfo userInfo = {}, const void* object = nullptr);

  private:
    struct Entry;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token next_ = 1;
};

}  // namespace platform
