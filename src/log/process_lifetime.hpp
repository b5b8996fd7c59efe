// What lives exactly as long as the library: made on first use, never destroyed at exit (a
// host's exit handlers may still use a session), released when the host unloads the library.
#pragma once

#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace orvik {

/// One entry of the list that the library's unload destructor releases, newest first.
struct UnloadRelease {
  void (*release)(UnloadRelease *entry) = nullptr;
  UnloadRelease *next = nullptr;
};

/// Adds `entry` to the list released when the library is unloaded (dlclose). Nothing on the
/// list is released at process exit, in a process other than the one that loaded the library
/// (a forked child), or while a holder (see ProcessStateHold) is alive.
void release_at_unload(UnloadRelease &entry);

/// Held by whatever keeps pointers into process-wide state beyond one call (the library's own
/// HTTP clients): while any holder is alive, unloading releases nothing.
class ProcessStateHold {
public:
  ProcessStateHold();
  ~ProcessStateHold();
  ProcessStateHold(const ProcessStateHold &) = delete;
  ProcessStateHold &operator=(const ProcessStateHold &) = delete;
};

/// A `T` built in static storage at the first get(), destroyed only by the unload destructor.
/// Constant-initialised and trivially destructible itself, so no static destructor runs.
template <typename T> class ProcessWide {
public:
  constexpr ProcessWide() = default;
  ProcessWide(const ProcessWide &) = delete;
  ProcessWide &operator=(const ProcessWide &) = delete;

  T &get() {
    std::call_once(once_, [this] {
      instance_ = new (&storage_) T();
      entry_.release = [](UnloadRelease *entry) {
        // The entry is the first member, so the object starts where the entry does.
        reinterpret_cast<ProcessWide *>(entry)->instance_->~T();
      };
      release_at_unload(entry_);
    });
    return *instance_;
  }

private:
  UnloadRelease entry_;
  std::once_flag once_;
  T *instance_ = nullptr;
  alignas(T) unsigned char storage_[sizeof(T)] = {};
};

static_assert(std::is_trivially_destructible<ProcessWide<int>>::value,
              "a ProcessWide itself must register no static destructor");

} // namespace orvik
