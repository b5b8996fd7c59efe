/* The few library functions the C hosts call, resolved from a dlopen'ed copy. */
#ifndef ORVIK_TEST_HOST_API_H
#define ORVIK_TEST_HOST_API_H

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "orvik/qdmi_device.h"

struct host_api {
  void *handle;
  int (*session_alloc)(ORVIK_QDMI_Device_Session *);
  int (*session_set_parameter)(ORVIK_QDMI_Device_Session, QDMI_Device_Session_Parameter, size_t,
                               const void *);
  int (*session_init)(ORVIK_QDMI_Device_Session);
  void (*session_free)(ORVIK_QDMI_Device_Session);
};

/* Loads the library; 0 on success. */
static inline int host_api_load(struct host_api *api, const char *path) {
  api->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (api->handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return -1;
  }
  *(void **)&api->session_alloc = dlsym(api->handle, "ORVIK_QDMI_device_session_alloc");
  *(void **)&api->session_set_parameter =
      dlsym(api->handle, "ORVIK_QDMI_device_session_set_parameter");
  *(void **)&api->session_init = dlsym(api->handle, "ORVIK_QDMI_device_session_init");
  *(void **)&api->session_free = dlsym(api->handle, "ORVIK_QDMI_device_session_free");
  return api->session_alloc && api->session_set_parameter && api->session_init && api->session_free
             ? 0
             : -1;
}

/* Initialises a session against base_url and frees it again: the initialisation's status. */
static inline int host_api_initialise_once(const struct host_api *api, const char *base_url) {
  ORVIK_QDMI_Device_Session session = NULL;
  if (api->session_alloc(&session) != QDMI_SUCCESS) {
    return -100;
  }
  int status = api->session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                          strlen(base_url) + 1, base_url);
  if (status == QDMI_SUCCESS) {
    status = api->session_init(session);
  }
  api->session_free(session);
  return status;
}

#endif
