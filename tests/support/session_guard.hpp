// RAII over the C handles so a failing test leaks nothing.
#pragma once

#include <string>

#include "orvik/qdmi_device.h"

namespace orvik::testing {

/// Sets a string session parameter the QDMI way: the size counts the NUL.
inline int set_text(ORVIK_QDMI_Device_Session session, QDMI_Device_Session_Parameter param,
                    const std::string &text) {
  return ORVIK_QDMI_device_session_set_parameter(session, param, text.size() + 1, text.c_str());
}

class SessionGuard {
public:
  SessionGuard() { ORVIK_QDMI_device_session_alloc(&session_); }
  ~SessionGuard() { ORVIK_QDMI_device_session_free(session_); }
  SessionGuard(const SessionGuard &) = delete;
  SessionGuard &operator=(const SessionGuard &) = delete;
  ORVIK_QDMI_Device_Session get() const { return session_; }
  operator ORVIK_QDMI_Device_Session() const { return session_; }

private:
  ORVIK_QDMI_Device_Session session_ = nullptr;
};

class JobGuard {
public:
  JobGuard() = default;
  explicit JobGuard(ORVIK_QDMI_Device_Job job) : job_(job) {}
  ~JobGuard() { ORVIK_QDMI_device_job_free(job_); }
  JobGuard(const JobGuard &) = delete;
  JobGuard &operator=(const JobGuard &) = delete;
  ORVIK_QDMI_Device_Job *out() { return &job_; }
  ORVIK_QDMI_Device_Job get() const { return job_; }
  operator ORVIK_QDMI_Device_Job() const { return job_; }

private:
  ORVIK_QDMI_Device_Job job_ = nullptr;
};

} // namespace orvik::testing
