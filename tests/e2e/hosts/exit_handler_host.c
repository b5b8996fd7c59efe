/*
 * A host whose exit handler makes an HTTPS request (a session initialisation) through the
 * loaded library and reads the session's property lists. Usage: exit_handler_host LIBRARY ORDER
 * HTTP_URL HTTPS_URL EXPECTED The host initialises a session over plain HTTP, then one over HTTPS;
 * ORDER says when the handler is registered: "before" the first, "between" the two, or "after" the
 * second. EXPECTED is the status an HTTPS initialisation must return. Exit status 0 when every step
 * went as expected, 3 when the handler's request did not.
 */
#include <stdlib.h>
#include <unistd.h>

#include "host_api.h"

static struct host_api api;
static const char *https_url;
static int expected;

static void request_at_exit(void) {
  const int status = host_api_initialise_once(&api, https_url);
  if (status != expected) {
    fprintf(stderr, "exit handler: HTTPS initialisation gave %d, expected %d\n", status, expected);
    _exit(3);
  }
}

int main(int argc, char **argv) {
  if (argc != 6 || host_api_load(&api, argv[1]) != 0) {
    return 2;
  }
  const char *order = argv[2];
  const char *http_url = argv[3];
  https_url = argv[4];
  expected = atoi(argv[5]);
  if (strcmp(order, "before") != 0 && strcmp(order, "between") != 0 &&
      strcmp(order, "after") != 0) {
    return 2;
  }
  if (strcmp(order, "before") == 0) {
    atexit(request_at_exit);
  }
  if (host_api_initialise_once(&api, http_url) != QDMI_SUCCESS) {
    return 4;
  }
  if (strcmp(order, "between") == 0) {
    atexit(request_at_exit);
  }
  if (host_api_initialise_once(&api, https_url) != expected) {
    return 4;
  }
  if (strcmp(order, "after") == 0) {
    atexit(request_at_exit);
  }
  return 0; /* the library stays loaded: the handler runs during exit */
}
