// The --smoke switch every benchmark takes: one quick run at a tiny size, so the test command
// can prove that each benchmark still runs; its figures mean nothing.
#pragma once

#include <cstring>

namespace bench {

/// True when argv holds "--smoke"; removes it, so the benchmark library never sees it.
inline bool take_smoke_flag(int &argc, char **argv) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--smoke") == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

} // namespace bench
