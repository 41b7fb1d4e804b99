#pragma once

#include <new>
#include <utility>

namespace platform {

// A function-local static that is never destroyed. Exit's handlers run newest first, so a static made
// after the program's exit guard would be destroyed before the end that waits for the pool, the HTTP
// worker and the USB monitor, while they still read it. What it holds stays reachable, not leaked.
//
//   static const platform::NoDestructor<std::regex> pattern("^Corvane ");
//   return *pattern;
template <typename T>
class NoDestructor {
  public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
