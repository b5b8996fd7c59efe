/*
 * orvik-example-host: a small QDMI host written in C.
 *
 * It behaves like a QDMI driver: it loads the device library at run time with
 * dlopen(RTLD_NOW | RTLD_LOCAL), resolves every function by the device prefix
 * (ORVIK by default), opens a session, prints the device model, runs a circuit
 * and prints its histogram. With --calibrate it also runs a calibration job and
 * shows the device model of the calibration set that job produced. With
 * --qdmi 1.4 it loads the QDMI 1.4 library and speaks its functions instead.
 *
 * Only orvik/qdmi_device.h is included, for the handle types and constants;
 * the two QDMI 1.4 functions it uses that differ are typed here, as a 1.4 host
 * would have them, since no source can include both libraries' headers.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvik/qdmi_device.h"

#ifndef ORVIK_DEFAULT_LIBRARY_PATH
/* Used when the build defines no path. A name without a slash makes dlopen search the system's
   library directories. */
#define ORVIK_DEFAULT_LIBRARY_PATH "liborvik-qdmi-device.so"
#endif
#ifndef ORVIK_DEFAULT_LIBRARY14_PATH
#define ORVIK_DEFAULT_LIBRARY14_PATH "liborvik-qdmi14-device.so"
#endif

/* QDMI 1.4 takes a calibration run as the library's custom program format 1. */
#define CALIBRATION_FORMAT14 999999995

/* The device's functions, as resolved from the loaded library. */
typedef struct {
  /* From dlopen. The pointers below are usable only while it stays open. */
  void *handle;
  int (*initialize)(void);
  int (*finalize)(void);
  int (*session_alloc)(ORVIK_QDMI_Device_Session *);
  int (*session_set_parameter)(ORVIK_QDMI_Device_Session, QDMI_Device_Session_Parameter, size_t,
                               const void *);
  int (*session_init)(ORVIK_QDMI_Device_Session);
  void (*session_free)(ORVIK_QDMI_Device_Session);
  int (*query_device_property)(ORVIK_QDMI_Device_Session, QDMI_Device_Property, size_t, void *,
                               size_t *);
  int (*query_site_property)(ORVIK_QDMI_Device_Session, ORVIK_QDMI_Site, QDMI_Site_Property, size_t,
                             void *, size_t *);
  int (*query_operation_property)(ORVIK_QDMI_Device_Session, ORVIK_QDMI_Operation, size_t,
                                  const ORVIK_QDMI_Site *, size_t, const double *,
                                  QDMI_Operation_Property, size_t, void *, size_t *);
  int (*create_device_job)(ORVIK_QDMI_Device_Session, ORVIK_QDMI_Device_Job *);
  int (*job_set_parameter)(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Parameter, size_t, const void *);
  int (*job_query_property)(ORVIK_QDMI_Device_Job, QDMI_Device_Job_Property, size_t, void *,
                            size_t *);
  int (*job_submit)(ORVIK_QDMI_Device_Job);
  int (*job_cancel)(ORVIK_QDMI_Device_Job);
  int (*job_check)(ORVIK_QDMI_Device_Job, QDMI_Job_Status *);
  int (*job_wait)(ORVIK_QDMI_Device_Job, size_t);
  int (*job_get_results)(ORVIK_QDMI_Device_Job, QDMI_Job_Result, size_t, void *, size_t *);
  void (*job_free)(ORVIK_QDMI_Device_Job);
  /* QDMI 1.4: programs as a list, results by program index. */
  int qdmi14;
  /* Both stay NULL under QDMI 1.3, and job_get_results stays NULL under 1.4. Callers therefore go
     through set_program and get_results, which pick the right one by the qdmi14 flag. */
  int (*job_set_programs)(ORVIK_QDMI_Device_Job, int, size_t, const size_t *, const void *const *);
  int (*job_get_results14)(ORVIK_QDMI_Device_Job, size_t, int, size_t, void *, size_t *);
} Device;

/* The strings are borrowed from argv, the environment or literals and are never freed. NULL means
   the option was not given. The caller zeroes the whole struct before parse_arguments, which sets
   only the defaults that differ from zero. */
typedef struct {
  const char *library; /* NULL: the one built for the QDMI version */
  int qdmi14;
  const char *prefix;
  const char *base_url;
  const char *token;
  const char *tokens_file;
  const char *qc_id;
  const char *qc_alias;
  const char *circuit;
  const char *mapping;
  const char *calibration_request;
  unsigned long long shots;
  unsigned long timeout_s;
  int calibrate;
  int show_model;
} Settings;

/* An empty variable counts as unset, so exporting ORVIK_QC_ID="" is the same as not exporting it. */
static const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return (value != NULL && value[0] != '\0') ? value : fallback;
}

/* The caller picks the stream: stdout when help was asked for, stderr after a usage error. */
static void usage(FILE *out, const char *program) {
  fprintf(out,
          "Usage: %s [options]\n"
          "\n"
          "Opens a session on a quantum computer through the QDMI device library, prints\n"
          "its device model and, given a circuit file, runs it and prints the histogram.\n"
          "\n"
          "  --base-url URL           service base URL (env ORVIK_BASE_URL)\n"
          "  --token TOKEN            access token (the library also reads ORVIK_TOKEN)\n"
          "  --tokens-file PATH       tokens file (the library also reads ORVIK_TOKENS_FILE)\n"
          "  --qc-id ID               quantum computer by ID (env ORVIK_QC_ID)\n"
          "  --qc-alias ALIAS         quantum computer by alias (env ORVIK_QC_ALIAS)\n"
          "  --circuit FILE           circuit document (program format 8) to run\n"
          "  --shots N                shots per circuit (default 1000)\n"
          "  --mapping L:P,...        qubit mapping from circuit names to device qubits\n"
          "  --calibrate              run a calibration job and show the new calibration set\n"
          "  --calibration-request F  calibration request document (default: the computer)\n"
          "  --timeout SEC            longest wait per job, 0 for none (default 300)\n"
          "  --no-model               do not print the device model\n"
          "  --qdmi VERSION           QDMI version of the device library: 1.3 (default)\n"
          "                           or 1.4\n"
          "  --library PATH           device library (env ORVIK_LIBRARY_PATH; default the\n"
          "                           one built with this host for that version)\n"
          "  --prefix NAME            symbol prefix of the device (default ORVIK)\n"
          "  --help                   this text\n",
          program);
}

/* Parses a decimal number and returns 1 on success, 0 otherwise. The test for a leading '-' is
   needed because strtoull accepts "-1" and wraps it to the largest value. */
static int parse_unsigned(const char *text, unsigned long long *value) {
  char *end = NULL;
  if (text == NULL || text[0] == '\0' || text[0] == '-') {
    return 0;
  }
  /* strtoull reports overflow only through errno and never clears it, so an old error would
     otherwise look like a failure here. */
  errno = 0;
  *value = strtoull(text, &end, 10);
  /* The whole text must be consumed: "10x" stops at the 'x' and is refused. */
  return errno == 0 && *end == '\0';
}

/* 0 on success, 1 for --help, 2 for a usage error. */
static int parse_arguments(int argc, char **argv, Settings *s) {
  int i;
  /* The environment is read before the options, so an option on the command line overrides its
     variable. */
  s->library = env_or("ORVIK_LIBRARY_PATH", NULL);
  s->prefix = "ORVIK";
  s->base_url = env_or("ORVIK_BASE_URL", NULL);
  s->qc_id = env_or("ORVIK_QC_ID", NULL);
  s->qc_alias = env_or("ORVIK_QC_ALIAS", NULL);
  s->shots = 1000;
  s->timeout_s = 300;
  s->show_model = 1;
  for (i = 1; i < argc; ++i) {
    const char *flag = argv[i];
    /* Looked up before the flag is known; it stays NULL for the last argument, which is fine for
       flags that take no value. */
    const char *value = i + 1 < argc ? argv[i + 1] : NULL;
    unsigned long long number = 0;
    /* Flags without a value are handled before the check for a missing one, so that "--calibrate"
       may stand last on the command line. */
    if (strcmp(flag, "--help") == 0 || strcmp(flag, "-h") == 0) {
      return 1;
    } else if (strcmp(flag, "--calibrate") == 0) {
      s->calibrate = 1;
      continue;
    } else if (strcmp(flag, "--no-model") == 0) {
      s->show_model = 0;
      continue;
    }
    if (value == NULL) {
      fprintf(stderr, "%s: %s needs a value\n", argv[0], flag);
      return 2;
    }
    /* Steps over the value so that the loop does not read it as a flag. Whatever follows is taken
       as the value, even if it begins with "--". */
    ++i;
    if (strcmp(flag, "--library") == 0) {
      s->library = value;
    } else if (strcmp(flag, "--qdmi") == 0 &&
               (strcmp(value, "1.3") == 0 || strcmp(value, "1.4") == 0)) {
      s->qdmi14 = strcmp(value, "1.4") == 0;
    } else if (strcmp(flag, "--prefix") == 0) {
      s->prefix = value;
    } else if (strcmp(flag, "--base-url") == 0) {
      s->base_url = value;
    } else if (strcmp(flag, "--token") == 0) {
      s->token = value;
    } else if (strcmp(flag, "--tokens-file") == 0) {
      s->tokens_file = value;
    } else if (strcmp(flag, "--qc-id") == 0) {
      s->qc_id = value;
    } else if (strcmp(flag, "--qc-alias") == 0) {
      s->qc_alias = value;
    } else if (strcmp(flag, "--circuit") == 0) {
      s->circuit = value;
    } else if (strcmp(flag, "--mapping") == 0) {
      s->mapping = value;
    } else if (strcmp(flag, "--calibration-request") == 0) {
      s->calibration_request = value;
    } else if (strcmp(flag, "--shots") == 0 && parse_unsigned(value, &number)) {
      s->shots = number;
    } else if (strcmp(flag, "--timeout") == 0 && parse_unsigned(value, &number)) {
      s->timeout_s = (unsigned long)number;
    } else {
      /* A known flag with a refused value ends up here as well, for example "--shots -5" or
         "--qdmi 1.5", because those branches test the value along with the name. */
      fprintf(stderr, "%s: bad option or value: %s %s\n", argv[0], flag, value);
      return 2;
    }
  }
  /* Decided after the loop so that --qdmi counts wherever it stands. A path from --library or
     ORVIK_LIBRARY_PATH wins for either version, so it must then name a library of the version
     chosen. */
  if (s->library == NULL) {
    s->library = s->qdmi14 ? ORVIK_DEFAULT_LIBRARY14_PATH : ORVIK_DEFAULT_LIBRARY_PATH;
  }
  /* The base URL is the one setting without a default; no library has been loaded yet when this
     fails. */
  if (s->base_url == NULL) {
    fprintf(stderr, "%s: no base URL; pass --base-url or set ORVIK_BASE_URL\n", argv[0]);
    return 2;
  }
  return 0;
}

/* ---- Loading the device library ------------------------------------------------------ */

static int resolve(const Device *device, const char *prefix, const char *name, void **slot) {
  char symbol[128];
  /* Prefix "ORVIK" and name "job_wait" give "ORVIK_QDMI_device_job_wait". */
  snprintf(symbol, sizeof symbol, "%s_QDMI_device_%s", prefix, name);
  *slot = dlsym(device->handle, symbol);
  if (*slot == NULL) {
    fprintf(stderr, "error: the device library has no symbol %s\n", symbol);
    return 0;
  }
  return 1;
}

/* Storing through a void ** is the POSIX way to turn dlsym's answer into a function pointer. */
#define RESOLVE(device, prefix, field, name)                                                       \
  resolve(device, prefix, name, (void **)&(device)->field)

static int load_device(Device *device, const char *path, const char *prefix, int qdmi14) {
  /* Leaves NULL in the pointers that the chosen version does not resolve. */
  memset(device, 0, sizeof *device);
  /* RTLD_NOW makes an unresolved function of the library fail here instead of at a later call;
     RTLD_LOCAL keeps its symbols from being used to resolve those of libraries loaded afterwards. */
  device->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (device->handle == NULL) {
    fprintf(stderr, "error: cannot load %s: %s\n", path, dlerror());
    return 0;
  }
  /* Every function is required: a missing one is fatal, as for any QDMI driver. */
  if (!RESOLVE(device, prefix, initialize, "initialize") ||
      !RESOLVE(device, prefix, finalize, "finalize") ||
      !RESOLVE(device, prefix, session_alloc, "session_alloc") ||
      !RESOLVE(device, prefix, session_set_parameter, "session_set_parameter") ||
      !RESOLVE(device, prefix, session_init, "session_init") ||
      !RESOLVE(device, prefix, session_free, "session_free") ||
      !RESOLVE(device, prefix, query_device_property, "session_query_device_property") ||
      !RESOLVE(device, prefix, query_site_property, "session_query_site_property") ||
      !RESOLVE(device, prefix, query_operation_property, "session_query_operation_property") ||
      !RESOLVE(device, prefix, create_device_job, "session_create_device_job") ||
      !RESOLVE(device, prefix, job_set_parameter, "job_set_parameter") ||
      !RESOLVE(device, prefix, job_query_property, "job_query_property") ||
      !RESOLVE(device, prefix, job_submit, "job_submit") ||
      !RESOLVE(device, prefix, job_cancel, "job_cancel") ||
      !RESOLVE(device, prefix, job_check, "job_check") ||
      !RESOLVE(device, prefix, job_wait, "job_wait") ||
      !(qdmi14 ? RESOLVE(device, prefix, job_get_results14, "job_get_results") &&
                     RESOLVE(device, prefix, job_set_programs, "job_set_programs")
               : RESOLVE(device, prefix, job_get_results, "job_get_results")) ||
      !RESOLVE(device, prefix, job_free, "job_free")) {
    /* The chain above stops at the first missing symbol, so one error line is printed. The library
       is closed here, and a caller that gets 0 has nothing to release. */
    dlclose(device->handle);
    device->handle = NULL;
    return 0;
  }
  device->qdmi14 = qdmi14;
  return 1;
}

/* ---- The two versions' differences ---------------------------------------------------- */

/* Result `selector` of the job's (first) program. */
static int get_results(const Device *d, ORVIK_QDMI_Device_Job job, QDMI_Job_Result selector,
                       size_t size, void *data, size_t *size_ret) {
  if (d->qdmi14) {
    /* Index 0 is the only program, since set_program hands over a list of one. */
    return d->job_get_results14(job, 0, selector, size, data, size_ret);
  }
  return d->job_get_results(job, selector, size, data, size_ret);
}

/* One program, given as text: QDMI 1.3 sets format and program as job parameters, QDMI 1.4
   sets a list of one. `calibration` picks each version's calibration format. */
static int set_program(const Device *d, ORVIK_QDMI_Device_Job job, int calibration,
                       const char *text) {
  /* Counts the terminating NUL, which goes to the library with the text in both versions. */
  const size_t size = strlen(text) + 1;
  const int format = calibration
                         ? (d->qdmi14 ? CALIBRATION_FORMAT14 : QDMI_PROGRAM_FORMAT_CALIBRATION)
                         : QDMI_PROGRAM_FORMAT_ORVIKJSON;
  int status;
  if (d->qdmi14) {
    const void *programs[1];
    programs[0] = text;
    return d->job_set_programs(job, format, 1, &size, programs);
  }
  status =
      d->job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT, sizeof format, &format);
  /* Returns at once so that the caller reports the refused format and not a later error from
     setting the program. */
  if (status != QDMI_SUCCESS) {
    return status;
  }
  return d->job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_PROGRAM, size, text);
}

/* ---- Small helpers ------------------------------------------------------------------- */

static const char *status_text(int status) {
  switch (status) {
  case QDMI_SUCCESS:
    return "success";
  case QDMI_ERROR_FATAL:
    return "fatal error";
  case QDMI_ERROR_NOTFOUND:
    return "not found";
  case QDMI_ERROR_INVALIDARGUMENT:
    return "invalid argument";
  case QDMI_ERROR_PERMISSIONDENIED:
    return "permission denied";
  case QDMI_ERROR_NOTSUPPORTED:
    return "not supported";
  case QDMI_ERROR_BADSTATE:
    return "bad state";
  case QDMI_ERROR_TIMEOUT:
    return "timeout";
  /* Codes without a case share this word; report prints the number beside it, so they can still be
     told apart. */
  default:
    return "error";
  }
}

static const char *job_status_text(QDMI_Job_Status status) {
  /* Indexed by the numeric value of QDMI_Job_Status, so the order must follow the enum from
     created to failed. Values outside that range give "unknown". */
  static const char *const names[] = {"created", "submitted", "queued", "running",
                                      "done",    "canceled",  "failed"};
  return (status >= 0 && status <= QDMI_JOB_STATUS_FAILED) ? names[status] : "unknown";
}

/* Turns a status into 1 for success or 0 after printing an error. This lets callers join steps
   with &&, where the first failure stops the chain and is the one reported. */
static int report(const char *what, int status) {
  if (status != QDMI_SUCCESS) {
    fprintf(stderr, "error: %s failed: %d (%s)\n", what, status, status_text(status));
  }
  return status == QDMI_SUCCESS;
}

static int set_text(const Device *d, ORVIK_QDMI_Device_Session session,
                    QDMI_Device_Session_Parameter param, const char *value) {
  /* A setting that was not given counts as success and is not passed on, which leaves the library
     free to use its own source, such as ORVIK_TOKEN for the token. */
  if (value == NULL) {
    return 1;
  }
  return report("setting a session parameter",
                d->session_set_parameter(session, param, strlen(value) + 1, value));
}

/* Reads a device property into a fresh buffer; the caller frees it. */
static void *device_property(const Device *d, ORVIK_QDMI_Device_Session session,
                             QDMI_Device_Property prop, size_t *size) {
  void *buffer;
  *size = 0;
  /* The first call has no buffer and asks only for the size in bytes; the second fills a buffer of
     that size. An empty property gives NULL with *size at 0, so a caller's loop over the elements
     does not run. */
  if (d->query_device_property(session, prop, 0, NULL, size) != QDMI_SUCCESS || *size == 0) {
    return NULL;
  }
  buffer = calloc(1, *size);
  if (buffer != NULL && d->query_device_property(session, prop, *size, buffer, NULL) != 0) {
    free(buffer);
    buffer = NULL;
  }
  return buffer;
}

/* Returns the file's contents as NUL-terminated text that the caller frees, or NULL when the file
   cannot be opened or memory runs out. */
static char *read_file(const char *path) {
  FILE *file = fopen(path, "rb");
  char *text = NULL;
  size_t length = 0;
  size_t capacity = 0;
  size_t n;
  char chunk[4096];
  if (file == NULL) {
    fprintf(stderr, "error: cannot open %s: %s\n", path, strerror(errno));
    return NULL;
  }
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
    /* The extra byte is room for the final NUL. After a full first chunk the capacity is (0 + 4096
       + 1) * 2 = 8194, so a second full chunk needs 8193 bytes and fits; a third needs 12289 and
       grows the buffer to 24578. */
    if (length + n + 1 > capacity) {
      char *bigger;
      capacity = (length + n + 1) * 2;
      /* Kept in a separate pointer because a failed realloc leaves the old block allocated, and it
         must still be freed. On the first round text is NULL and realloc acts as malloc. */
      bigger = realloc(text, capacity);
      if (bigger == NULL) {
        free(text);
        fclose(file);
        return NULL;
      }
      text = bigger;
    }
    memcpy(text + length, chunk, n);
    length += n;
  }
  fclose(file);
  /* An empty file never enters the loop. It yields an empty string, as NULL would tell the caller
     that reading failed. */
  if (text == NULL) {
    text = calloc(1, 1);
  } else {
    text[length] = '\0';
  }
  return text;
}

static int compare_u64(const void *a, const void *b) {
  const uint64_t x = *(const uint64_t *)a;
  const uint64_t y = *(const uint64_t *)b;
  /* Gives -1, 0 or 1. Returning x - y instead would wrap for unsigned values and lose bits when
     narrowed to int. */
  return (x > y) - (x < y);
}

/* ---- The device model ---------------------------------------------------------------- */

static void site_name(const Device *d, ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site site,
                      char *name, size_t size) {
  /* A failed query puts "?" in the buffer, so callers can print the name without checking. */
  if (d->query_site_property(session, site, QDMI_SITE_PROPERTY_NAME, size, name, NULL) != 0) {
    snprintf(name, size, "?");
  }
}

static void print_times(const Device *d, ORVIK_QDMI_Device_Session session, ORVIK_QDMI_Site *sites,
                        size_t count, QDMI_Site_Property prop, const char *label) {
  /* Asks for at least one element, because calloc may return NULL for zero and that would look
     like a lack of memory. */
  uint64_t *values = calloc(count > 0 ? count : 1, sizeof *values);
  size_t known = 0;
  size_t i;
  uint64_t sum = 0;
  if (values == NULL) {
    return;
  }
  for (i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (d->query_site_property(session, sites[i], prop, sizeof value, &value, NULL) == 0) {
      /* Figures are packed at the front, so the first `known` entries are valid however the sites
         without a figure are spread. */
      values[known++] = value;
      sum += value;
    }
  }
  if (known == 0) {
    printf("%-11s no figures\n", label);
  } else {
    /* Once sorted, the smallest is first and the largest last. For an even number the median is
       the upper of the two middle values: 10, 20, 30, 40 print a median of 30. The mean is cut to
       a whole number. */
    qsort(values, known, sizeof *values, compare_u64);
    printf("%-11s min %llu, median %llu, mean %llu, max %llu", label, (unsigned long long)values[0],
           (unsigned long long)values[known / 2], (unsigned long long)(sum / known),
           (unsigned long long)values[known - 1]);
    if (known < count) {
      printf(" (%zu qubit%s without a figure)", count - known, count - known == 1 ? "" : "s");
    }
    printf("\n");
  }
  free(values);
}

static void print_operations(const Device *d, ORVIK_QDMI_Device_Session session) {
  size_t size = 0;
  size_t i;
  ORVIK_QDMI_Operation *operations =
      device_property(d, session, QDMI_DEVICE_PROPERTY_OPERATIONS, &size);
  /* The property's size is in bytes; dividing by the size of one handle gives the number of
     operations. */
  const size_t count = size / sizeof *operations;
  printf("Operations  %zu\n", count);
  printf("  %-10s %6s %6s %6s   %s\n", "name", "qubits", "params", "loci",
         "fidelity min / mean / max (loci with a figure)");
  for (i = 0; i < count; ++i) {
    char name[64] = "?";
    size_t qubits = 0;
    size_t params = 0;
    size_t sites_size = 0;
    size_t loci = 0;
    size_t known = 0;
    size_t l;
    /* The extremes start at the opposite ends of the fidelity range, so the first figure read
       settles both. */
    double min = 1.0;
    double max = 0.0;
    double sum = 0.0;
    ORVIK_QDMI_Site *sites = NULL;
    const ORVIK_QDMI_Operation op = operations[i];
    /* The results of these queries are not checked: "?" and the zeros set above are what the table
       shows for a property the library does not fill in. */
    d->query_operation_property(session, op, 0, NULL, 0, NULL, QDMI_OPERATION_PROPERTY_NAME,
                                sizeof name, name, NULL);
    d->query_operation_property(session, op, 0, NULL, 0, NULL, QDMI_OPERATION_PROPERTY_QUBITSNUM,
                                sizeof qubits, &qubits, NULL);
    d->query_operation_property(session, op, 0, NULL, 0, NULL,
                                QDMI_OPERATION_PROPERTY_PARAMETERSNUM, sizeof params, &params,
                                NULL);
    /* Asks only for the size; the list itself is fetched below, once it is known not to be empty. */
    d->query_operation_property(session, op, 0, NULL, 0, NULL, QDMI_OPERATION_PROPERTY_SITES, 0,
                                NULL, &sites_size);
    /* A qubit count of zero would make the division into loci below divide by zero. */
    if (qubits > 0 && sites_size > 0) {
      sites = malloc(sites_size);
      if (sites != NULL &&
          d->query_operation_property(session, op, 0, NULL, 0, NULL, QDMI_OPERATION_PROPERTY_SITES,
                                      sites_size, sites, NULL) == 0) {
        /* The sites form one flat list, grouped by locus. For a two-qubit operation, 6 handles are
           3 loci, and locus l starts at sites + l * qubits. */
        loci = sites_size / sizeof *sites / qubits;
      }
    }
    for (l = 0; l < loci; ++l) {
      double fidelity = 0.0;
      /* With sites passed, the query asks for the figure of that one locus. Loci where it fails
         are left out of the minimum, mean and maximum, and the number in brackets shows how many
         did count. */
      if (d->query_operation_property(session, op, qubits, sites + l * qubits, 0, NULL,
                                      QDMI_OPERATION_PROPERTY_FIDELITY, sizeof fidelity, &fidelity,
                                      NULL) == 0) {
        ++known;
        sum += fidelity;
        min = fidelity < min ? fidelity : min;
        max = fidelity > max ? fidelity : max;
      }
    }
    printf("  %-10s %6zu %6zu %6zu   ", name, qubits, params, loci);
    if (known > 0) {
      printf("%.4f / %.4f / %.4f (%zu)\n", min, sum / (double)known, max, known);
    } else {
      printf("-\n");
    }
    free(sites);
  }
  free(operations);
}

static void print_model(const Device *d, ORVIK_QDMI_Device_Session session) {
  /* One buffer serves the device strings and the site names, so each is printed before the next
     query overwrites it. */
  char text[256];
  size_t size = 0;
  size_t i;
  int status = 0;
  size_t qubits = 0;
  ORVIK_QDMI_Site *sites;
  ORVIK_QDMI_Site *pairs;
  int *formats;
  static const char *const status_names[] = {"offline", "idle",        "busy",
                                             "error",   "maintenance", "calibration"};

  d->query_device_property(session, QDMI_DEVICE_PROPERTY_NAME, sizeof text, text, NULL);
  printf("Device      %s", text);
  d->query_device_property(session, QDMI_DEVICE_PROPERTY_VERSION, sizeof text, text, NULL);
  printf(" (QDMI %s", text);
  d->query_device_property(session, QDMI_DEVICE_PROPERTY_LIBRARYVERSION, sizeof text, text, NULL);
  printf(", library %s)", text);
  d->query_device_property(session, QDMI_DEVICE_PROPERTY_STATUS, sizeof status, &status, NULL);
  /* The table is indexed by the numeric device status; the range check keeps a value it does not
     list from reading past its end. */
  printf(", status %s\n", status >= 0 && status <= 5 ? status_names[status] : "unknown");

  d->query_device_property(session, QDMI_DEVICE_PROPERTY_QUBITSNUM, sizeof qubits, &qubits, NULL);
  sites = device_property(d, session, QDMI_DEVICE_PROPERTY_SITES, &size);
  printf("Qubits      %zu:", qubits);
  for (i = 0; i < size / sizeof *sites; ++i) {
    site_name(d, session, sites[i], text, sizeof text);
    printf(" %s", text);
  }
  printf("\n");

  /* The coupling map lists each edge in both directions; print each once. */
  pairs = device_property(d, session, QDMI_DEVICE_PROPERTY_COUPLINGMAP, &size);
  /* Two handles make a pair and two pairs make an edge, hence both divisions: 8 handles are 4
     pairs and 2 edges. */
  printf("Coupling    %zu edges:", size / (2 * sizeof *pairs) / 2);
  /* Steps through the flat list a pair at a time; the i + 1 test keeps the second handle within
     it. */
  for (i = 0; i + 1 < size / sizeof *pairs; i += 2) {
    size_t a = 0;
    size_t b = 0;
    char name_b[64];
    d->query_site_property(session, pairs[i], QDMI_SITE_PROPERTY_INDEX, sizeof a, &a, NULL);
    d->query_site_property(session, pairs[i + 1], QDMI_SITE_PROPERTY_INDEX, sizeof b, &b, NULL);
    /* Of the pairs (2, 5) and (5, 2) only the first passes, so the edge is printed once, lower
       index first. */
    if (a < b) {
      site_name(d, session, pairs[i], text, sizeof text);
      /* Needs its own buffer, as text still holds the first name when both are printed. */
      site_name(d, session, pairs[i + 1], name_b, sizeof name_b);
      printf(" %s-%s", text, name_b);
    }
  }
  printf("\n");
  free(pairs);

  print_times(d, session, sites, qubits, QDMI_SITE_PROPERTY_T1, "T1 (us)");
  print_times(d, session, sites, qubits, QDMI_SITE_PROPERTY_T2, "T2 (us)");
  free(sites);

  formats = device_property(d, session, QDMI_DEVICE_PROPERTY_SUPPORTEDPROGRAMFORMATS, &size);
  printf("Formats    ");
  for (i = 0; i < size / sizeof *formats; ++i) {
    /* The calibration format is recognised by either version's number, as the same code prints the
       model for both libraries. */
    const int f = formats[i];
    printf(" %d (%s)", f,
           f == QDMI_PROGRAM_FORMAT_QIRBASESTRING                              ? "QIR base string"
           : f == QDMI_PROGRAM_FORMAT_ORVIKJSON                                ? "circuit JSON"
           : f == QDMI_PROGRAM_FORMAT_CALIBRATION || f == CALIBRATION_FORMAT14 ? "calibration"
                                                                               : "other");
  }
  printf("\n");
  free(formats);
  print_operations(d, session);
}

/* ---- Jobs ---------------------------------------------------------------------------- */

/* Submits a prepared job and waits for it; returns 1 when it is done. */
static int submit_and_wait(const Device *d, ORVIK_QDMI_Device_Job job, unsigned long timeout_s) {
  /* Starts empty so that the messages below still have a string to print if the ID cannot be read. */
  char id[128] = "";
  QDMI_Job_Status status = QDMI_JOB_STATUS_CREATED;
  int result;
  if (!report("submitting the job", d->job_submit(job))) {
    return 0;
  }
  d->job_query_property(job, QDMI_DEVICE_JOB_PROPERTY_ID, sizeof id, id, NULL);
  printf("Submitted job %s; waiting...\n", id);
  /* Without the flush, output sent to a pipe or file could hold this line back for as long as the
     wait lasts. */
  fflush(stdout);
  result = d->job_wait(job, timeout_s);
  /* Kept apart from the other errors because the job may still be running at the service: it is
     cancelled before giving up. The return value is 0 however the cancelling goes. */
  if (result == QDMI_ERROR_TIMEOUT) {
    fprintf(stderr, "error: job %s did not finish within %lu s; cancelling it\n", id, timeout_s);
    d->job_cancel(job);
    return 0;
  }
  /* A successful wait says only that the job has ended, not how. job_check then reads whether it
     is done, canceled or failed. */
  if (!report("waiting for the job", result) ||
      !report("checking the job", d->job_check(job, &status))) {
    return 0;
  }
  printf("Job %s finished: %s\n", id, job_status_text(status));
  if (status == QDMI_JOB_STATUS_FAILED) {
    fprintf(stderr, "The service could not run the job; ORVIK_CPP_API_LOG_LEVEL=DEBUG shows its "
                    "answer with the reason.\n");
  }
  /* A canceled job gives 0 just as a failed one does, so the callers do not go on to read results. */
  return status == QDMI_JOB_STATUS_DONE;
}

static int print_histogram(const Device *d, ORVIK_QDMI_Device_Job job) {
  size_t keys_size = 0;
  size_t values_size = 0;
  char *keys = NULL;
  uint64_t *values = NULL;
  uint64_t total = 0;
  uint64_t largest = 0;
  size_t count;
  size_t i;
  char *key;
  char *next = NULL;
  int ok = 0;
  /* Both sizes are asked for before anything is allocated. The keys come as one comma-separated
     string and the values as an array of 64-bit counts, in matching order. */
  if (!report("reading the histogram keys",
              get_results(d, job, QDMI_JOB_RESULT_HIST_KEYS, 0, NULL, &keys_size)) ||
      !report("reading the histogram values",
              get_results(d, job, QDMI_JOB_RESULT_HIST_VALUES, 0, NULL, &values_size))) {
    return 0;
  }
  /* With no outcomes this still allocates one zero byte, which makes keys a valid empty string for
     strchr. */
  keys = calloc(1, keys_size > 0 ? keys_size : 1);
  values = calloc(1, values_size > 0 ? values_size : 1);
  count = values_size / sizeof *values;
  if (keys == NULL || values == NULL ||
      (keys_size > 0 &&
       get_results(d, job, QDMI_JOB_RESULT_HIST_KEYS, keys_size, keys, NULL) != 0) ||
      (values_size > 0 &&
       get_results(d, job, QDMI_JOB_RESULT_HIST_VALUES, values_size, values, NULL) != 0)) {
    /* Both pointers are either NULL or allocated here, so the shared exit can free them in any
       case. */
    goto done;
  }
  for (i = 0; i < count; ++i) {
    total += values[i];
    largest = values[i] > largest ? values[i] : largest;
  }
  printf("\nHistogram of %llu shots, %zu outcome%s\n", (unsigned long long)total, count,
         count == 1 ? "" : "s");
  key = keys;
  for (i = 0; i < count && key != NULL; ++i) {
    const int width = 50;
    /* Scales the count to 50 columns and rounds to the nearest by adding half the divisor: with a
       largest count of 600, a count of 400 gives (20000 + 300) / 600 = 33. The largest fills all
       50. The printf below prints that many marks and pads the rest with spaces, so the numbers
       line up. */
    const int bar = largest > 0 ? (int)((values[i] * (uint64_t)width + largest / 2) / largest) : 0;
    /* Splits the list in place: in "00,01,11" the first comma becomes a NUL, key reads "00" and
       next points at "01,11". After the last key next is NULL, which ends the loop even if more
       values remain. */
    next = strchr(key, ',');
    if (next != NULL) {
      *next++ = '\0';
    }
    printf("  %s |%.*s%*s %6llu  %5.1f%%\n", key, bar,
           "##################################################", width - bar, "",
           (unsigned long long)values[i],
           total > 0 ? 100.0 * (double)values[i] / (double)total : 0.0);
    key = next;
  }
  ok = 1;
done:
  free(keys);
  free(values);
  return ok;
}

/* Runs the circuit from start to histogram and returns 1 on success. Each call reads the file
   again and creates a new job, so main can call it both before and after a calibration. */
static int run_circuit(const Device *d, ORVIK_QDMI_Device_Session session, const Settings *s) {
  ORVIK_QDMI_Device_Job job = NULL;
  /* A copy in a fixed 64-bit type, because the parameter is passed as raw bytes and its size must
     not depend on the platform. */
  const uint64_t shots = s->shots;
  int ok = 0;
  char *program = read_file(s->circuit);
  if (program == NULL) {
    return 0;
  }
  printf("\nRunning %s with %llu shots\n", s->circuit, (unsigned long long)shots);
  /* The job is fully set up before it is submitted. The first step that fails skips the rest, and
     both the job and the program text are released below on either path. */
  if (report("creating a job", d->create_device_job(session, &job)) &&
      report("setting the program", set_program(d, job, 0, program)) &&
      report("setting the shot count",
             d->job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_SHOTSNUM, sizeof shots, &shots)) &&
      (s->mapping == NULL || report("setting the qubit mapping",
                                    d->job_set_parameter(job, QDMI_DEVICE_JOB_PARAMETER_CUSTOM5,
                                                         strlen(s->mapping) + 1, s->mapping))) &&
      submit_and_wait(d, job, s->timeout_s)) {
    ok = print_histogram(d, job);
  }
  /* Must come after print_histogram, which reads the results through this handle. */
  d->job_free(job);
  free(program);
  return ok;
}

/* Returns 1 once a calibration job has finished and its new set has been read. The request is the
   user's document if one was given, and otherwise a minimal one that names the session's own
   computer. */
static int run_calibration(const Device *d, ORVIK_QDMI_Device_Session session, const Settings *s) {
  ORVIK_QDMI_Device_Job job = NULL;
  char alias[128] = "";
  char default_request[256];
  char *request = NULL;
  char new_set[256] = "";
  int ok = 0;
  if (s->calibration_request != NULL) {
    request = read_file(s->calibration_request);
    if (request == NULL) {
      return 0;
    }
  } else {
    d->query_device_property(session, QDMI_DEVICE_PROPERTY_NAME, sizeof alias, alias, NULL);
    /* For a device named "qc1" this writes {"quantum_computer": "qc1"}. The longest name alias can
       hold, 127 characters, still fits the buffer. */
    snprintf(default_request, sizeof default_request, "{\"quantum_computer\": \"%s\"}", alias);
  }
  printf("\nRunning a calibration job\n");
  if (report("creating a job", d->create_device_job(session, &job))) {
    /* request is NULL when the default is used, so it serves both as the test here and as an
       argument that free accepts below. */
    const char *text = request != NULL ? request : default_request;
    if (report("setting the calibration request (is the calibration service reachable?)",
               set_program(d, job, 1, text)) &&
        submit_and_wait(d, job, s->timeout_s) &&
        report("reading the new calibration set",
               get_results(d, job, QDMI_JOB_RESULT_CUSTOM1, sizeof new_set, new_set, NULL))) {
      printf("Calibration set switched to %s; the device model is now:\n", new_set);
      /* The fidelities are queried afresh through the same session, as nothing was kept from an
         earlier print of the model. */
      print_operations(d, session);
      ok = 1;
    }
  }
  d->job_free(job);
  free(request);
  return ok;
}

/* Exits with 0 on success or after --help, 1 when loading, connecting or a job fails, and 2 for a
   usage error. */
int main(int argc, char **argv) {
  Settings settings;
  Device device;
  ORVIK_QDMI_Device_Session session = NULL;
  int ok = 0;
  int parsed;
  memset(&settings, 0, sizeof settings);
  parsed = parse_arguments(argc, argv, &settings);
  if (parsed != 0) {
    usage(parsed == 1 ? stdout : stderr, argv[0]);
    return parsed == 1 ? 0 : 2;
  }
  /* load_device has already closed the library on failure, so there is nothing to undo here. */
  if (!load_device(&device, settings.library, settings.prefix, settings.qdmi14)) {
    return 1;
  }
  device.initialize();
  /* The parameters must be set before session_init, which connects with them. Any failure skips
     the work but still passes through the cleanup at the end. */
  if (report("allocating a session", device.session_alloc(&session)) &&
      set_text(&device, session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL, settings.base_url) &&
      set_text(&device, session, QDMI_DEVICE_SESSION_PARAMETER_TOKEN, settings.token) &&
      set_text(&device, session, QDMI_DEVICE_SESSION_PARAMETER_AUTHFILE, settings.tokens_file) &&
      set_text(&device, session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM1, settings.qc_id) &&
      set_text(&device, session, QDMI_DEVICE_SESSION_PARAMETER_CUSTOM2, settings.qc_alias) &&
      report("connecting to the service", device.session_init(session))) {
    ok = 1;
    if (settings.show_model) {
      print_model(&device, session);
    }
    /* A circuit run that fails also keeps the calibration from starting. */
    if (ok && settings.circuit != NULL) {
      ok = run_circuit(&device, session, &settings);
    }
    if (ok && settings.calibrate) {
      ok = run_calibration(&device, session, &settings);
      /* The circuit runs a second time after the calibration, so that its histograms from before
         and after can be compared. */
      if (ok && settings.circuit != NULL) {
        ok = run_circuit(&device, session, &settings);
      }
    }
  }
  /* Undoes the setup in reverse order. dlclose comes last because the functions called before it
     are code inside the library. */
  device.session_free(session);
  device.finalize();
  dlclose(device.handle);
  return ok ? 0 : 1;
}
