// A C++ host on QDMI 1.3's own <qdmi/constants.h> (a stand-in on the include path): the
// library's header declares no standard name of its own, so both go together in either order,
// and every standard value the library was built with is the one QDMI's header gives.
#define ORVIK_QDMI_USE_QDMI_HEADERS
#include "orvik/qdmi_device.h"

#include <qdmi/constants.h>

#include <cstdio>

// The library's own header, as the library was built with it, kept apart in a namespace.
namespace built {
#include "orvik/qdmi_constants.h"
} // namespace built

#define SAME_VALUE(name)                                                                           \
  static_assert(static_cast<long long>(built::name) == static_cast<long long>(::name), #name);
#include "qdmi_shared_names.inc"
// This version's own.
// clang-format off
SAME_VALUE(QDMI_DEVICE_PROPERTY_NEEDSCALIBRATION)
SAME_VALUE(QDMI_DEVICE_PROPERTY_PULSESUPPORT)
SAME_VALUE(QDMI_PROGRAM_FORMAT_CALIBRATION)
SAME_VALUE(QDMI_PROGRAM_FORMAT_BATCHJOB)
SAME_VALUE(QDMI_DEVICE_JOB_PARAMETER_PROGRAMFORMAT)
SAME_VALUE(QDMI_DEVICE_JOB_PARAMETER_PROGRAM)
SAME_VALUE(QDMI_DEVICE_JOB_PROPERTY_PROGRAM)
// clang-format on
#undef SAME_VALUE

static_assert(ORVIK_QDMI_PROGRAM_FORMAT_ORVIKJSON == QDMI_PROGRAM_FORMAT_ORVIKJSON);
static_assert(sizeof(QDMI_Program_Format) == sizeof(built::QDMI_Program_Format));

int main() {
  ORVIK_QDMI_Device_Session session = nullptr;
  const char url[] = "http://127.0.0.1:1/";
  const double ratio = 0.5;
  if (ORVIK_QDMI_device_initialize() != QDMI_SUCCESS ||
      ORVIK_QDMI_device_session_alloc(&session) != QDMI_SUCCESS) {
    return 1;
  }
  const int results[] = {
      ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_BASEURL,
                                              sizeof url, url),
      ORVIK_QDMI_device_session_set_parameter(session, QDMI_DEVICE_SESSION_PARAMETER_AUTHURL,
                                              sizeof url, url) == QDMI_ERROR_NOTSUPPORTED,
      ORVIK_QDMI_device_job_set_parameter(
          nullptr,
          static_cast<QDMI_Device_Job_Parameter>(
              ORVIK_QDMI_DEVICE_JOB_PARAMETER_MAX_CIRCUIT_DURATION_OVER_T2),
          sizeof ratio, &ratio) == QDMI_ERROR_INVALIDARGUMENT,
  };
  ORVIK_QDMI_device_session_free(session);
  if (results[0] != QDMI_SUCCESS || !results[1] || !results[2]) {
    std::fprintf(stderr, "unexpected codes %d %d %d\n", results[0], results[1], results[2]);
    return 2;
  }
  return ORVIK_QDMI_device_finalize() == QDMI_SUCCESS ? 0 : 3;
}
