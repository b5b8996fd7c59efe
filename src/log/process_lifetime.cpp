#include "log/process_lifetime.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace orvik {
namespace {

// All trivially destructible: nothing here is torn down before an exit handler runs.
std::mutex list_mutex;
UnloadRelease *newest = nullptr;
std::atomic<long> holders{0};
pid_t loading_process = 0;
std::atomic<bool> exiting{false};

void note_exit() {
  exiting = true;
}

// At exit, glibc runs every exit handler (this library's too) before the libraries' destructors;
// at dlclose, a library's destructor functions run before its own exit handlers. So the flag is
// set at this library's destructor exactly when the process is exiting.
__attribute__((constructor)) void on_load() {
  loading_process = getpid();
  std::atexit(note_exit);
}

__attribute__((destructor)) void on_unload() {
  // At exit the system reclaims everything, and a host thread may still be inside a request. A
  // forked child shares the parent's connections and may hold copies of locked mutexes.
  if (exiting || getpid() != loading_process || holders > 0) {
    return;
  }
  while (newest != nullptr) {
    UnloadRelease *const entry = newest;
    newest = entry->next;
    entry->release(entry);
  }
}

} // namespace

void release_at_unload(UnloadRelease &entry) {
  const std::lock_guard<std::mutex> lock(list_mutex);
  entry.next = newest;
  newest = &entry;
}

ProcessStateHold::ProcessStateHold() {
  ++holders;
}

ProcessStateHold::~ProcessStateHold() {
  --holders;
}

} // namespace orvik
