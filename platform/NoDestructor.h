#pragma once

#include <new>
#include <utility>

namespace platform {

// A function-local static that is never destroyed: exit's handlers, which destroy statics, may run while
// a thread the end could not wait for (one held in a library's exit(), a detached one) still reads it.
// What it holds stays reachable, not leaked.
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
