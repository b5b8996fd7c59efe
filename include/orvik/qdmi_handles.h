/*
 * The four opaque handle types of liborvik-qdmi-device and
 * liborvik-qdmi14-device, and the export macro. Both libraries' C headers and
 * orvik/http_client.hpp include this one; it declares no function.
 */
#ifndef ORVIK_QDMI_HANDLES_H
#define ORVIK_QDMI_HANDLES_H

#if defined(__GNUC__) || defined(__clang__)
#define ORVIK_QDMI_EXPORT __attribute__((visibility("default")))
#else
#define ORVIK_QDMI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ORVIK_QDMI_Device_Session_impl_d *ORVIK_QDMI_Device_Session;
typedef struct ORVIK_QDMI_Device_Job_impl_d *ORVIK_QDMI_Device_Job;
typedef struct ORVIK_QDMI_Site_impl_d *ORVIK_QDMI_Site;
typedef struct ORVIK_QDMI_Operation_impl_d *ORVIK_QDMI_Operation;

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_QDMI_HANDLES_H */
