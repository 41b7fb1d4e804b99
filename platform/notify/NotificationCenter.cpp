/*
 * Keeps a list of observers and calls the matching ones for each post. mutex_ guards the list and
 * the token counter; Post copies the matching entries under it and calls them after releasing it,
 * so an observer may itself post, add or remove observers without a deadlock.
 */
#include "platform/notify/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace platform {

// Shared with running posts, so the observer outlives its removal from the list until they are
// done.
struct NotificationCenter::Entry {
    Token token;
    std::string name;
    const void* sender;
    Observer observer;
    std::atomic<bool> active{true};
};

std::optional<std::string> Notification::Text(const std::string& key) const {
    // Matches std::string alone: a value stored as a const char* gives nothing.
    if (const auto* text = Get<std::string>(key)) return *text;
    return std::nullopt;
}

NotificationCenter& NotificationCenter::Default() {
    static auto* center = new NotificationCenter();  // posts may still come from threads at exit
    return *center;
}

NotificationCenter::Token NotificationCenter::AddObserver(std::string name, Observer observer,
                                                          const void* sender) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->sender = sender;
    entry->observer = std::move(observer);
    std::lock_guard guard(mutex_);
    entry->token = next_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::RemoveObserver(Token token) {
    std::lock_guard guard(mutex_);
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    (*it)->active = false;
    entries_.erase(it);
}

void NotificationCenter::Post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard guard(mutex_);
        for (const auto& entry : entries_) {
            if (!entry->name.empty() && entry->name != notification.name) continue;
            if (entry->sender != nullptr && entry->sender != notification.object) continue;
            matching.push_back(entry);
        }
    }
    for (const auto& entry : matching) {
        // Read without the mutex, hence atomic. An observer removed earlier in the same post is
        // skipped, but RemoveObserver does not wait for a call already under way.
        if (entry->active) entry->observer(notification);
    }
}

void NotificationCenter::Post(std::string name, UserInfo userInfo, const void* object) {
    Post(Notification{std::move(name), object, std::move(userInfo)});
}

}  // namespace platform
