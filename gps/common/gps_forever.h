// An object of static storage that is built at start-up and never destroyed, for the module's
// state that its threads use: a process may end without gps_cleanup, and its exit handlers then
// run while the worker and the uploader still run. What such an object holds stays allocated
// until the process ends.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

template <typename T> class gps_forever {
  public:
    template <typename... Args> explicit gps_forever(Args &&...args)
    {
        new (storage_) T(std::forward<Args>(args)...);
    }
    gps_forever(const gps_forever &) = delete;
    gps_forever &operator=(const gps_forever &) = delete;

    T &operator*() { return *get(); }
    T *operator->() { return get(); }
    const T *operator->() const { return std::launder(reinterpret_cast<const T *>(storage_)); }

  private:
    T *get() { return std::launder(reinterpret_cast<T *>(storage_)); }

    alignas(T) unsigned char storage_[sizeof(T)];
};
