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
  int (*query_device_property)(ORVIK_QDMI_Device_Session, QDMI_Device_Property, size_t, void *,
                               size_t *);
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
  *(void **)&api->query_device_property =
      dlsym(api->handle, "ORVIK_QDMI_device_session_query_device_property");
  return api->session_alloc && api->session_set_parameter && api->session_init &&
                 api->session_free && api->query_device_property
             ? 0
             : -1;
}

/* Reads the session's operation handles and supported formats, lists the library builds from
 * the service's documents and constants: 0 when both are non-empty, -101 otherwise. */
static inline int host_api_read_lists(const struct host_api *api,
                                      ORVIK_QDMI_Device_Session session) {
  const QDMI_Device_Property lists[] = {QDMI_DEVICE_PROPERTY_OPERATIONS,
                                        QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS};
  for (size_t i = 0; i < sizeof lists / sizeof lists[0]; ++i) {
    unsigned char buffer[4096];
    size_t size = 0;
    if (api->query_device_property(session, lists[i], sizeof buffer, buffer, &size) !=
            QDMI_SUCCESS ||
        size == 0) {
      return -101;
    }
  }
  return QDMI_SUCCESS;
}

/* Initialises a session against base_url, reads its lists and frees it again: the
 * initialisation's status, or -101 when an initialised session's lists cannot be read. */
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
  if (status == QDMI_SUCCESS) {
    status = host_api_read_lists(api, session);
  }
  api->session_free(session);
  return status;
}

#endif
