/*
 * Loads and unloads the library 20 times; each time one session initialises over plain HTTP
 * and one tries HTTPS (it may fail verification: the bundle is what is measured). Prints the
 * growth of the heap in use per cycle, from after cycle 2 to after cycle 20, in bytes.
 * Usage: unload_cycles_host LIBRARY HTTP_URL HTTPS_URL
 */
#include <malloc.h>
#include <stdlib.h>

#include "host_api.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    return 2;
  }
  size_t after_second = 0;
  size_t after_last = 0;
  for (int cycle = 1; cycle <= 20; ++cycle) {
    struct host_api api;
    if (host_api_load(&api, argv[1]) != 0) {
      return 2;
    }
    if (host_api_initialise_once(&api, argv[2]) != QDMI_SUCCESS) {
      return 4;
    }
    (void)host_api_initialise_once(&api, argv[3]);
    if (dlclose(api.handle) != 0) {
      return 5;
    }
    const size_t in_use = mallinfo2().uordblks;
    if (cycle == 2) {
      after_second = in_use;
    }
    after_last = in_use;
  }
  const long per_cycle = ((long)after_last - (long)after_second) / 18;
  printf("%ld\n", per_cycle);
  return 0;
}
