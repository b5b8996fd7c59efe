// Shared pieces of the library-driven end-to-end tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "device_library.hpp"
#include "emulator_process.hpp"

namespace orvik::e2e {

/// Fidelity of every locus of every operation, keyed by "name:site,site".
inline std::map<std::string, double> figures(const Session &session) {
  std::map<std::string, double> result;
  for (const auto op : session.operations()) {
    for (const auto &locus : session.loci(op)) {
      std::string key = session.operation_name(op) + ":";
      for (const auto site : locus) {
        key += session.site_name(site) + ",";
      }
      double fidelity = 0.0;
      if (session.fidelity(op, locus, fidelity) == QDMI_SUCCESS) {
        result[key] = fidelity;
      }
    }
  }
  return result;
}

/// The calibration set the emulator's first computer serves by default.
inline std::string current_set(const EmulatorProcess &emulator) {
  return emulator.inspect("/_emulator/state")["quantum_computers"][0]["default_calibration_set_id"];
}

/// A circuit job ready to submit: format, program and shot count set.
inline void prepare_bell(Job &job, const std::string &program, std::uint64_t shots) {
  ASSERT_EQ(job.created(), QDMI_SUCCESS);
  ASSERT_EQ(job.set_format(QDMI_PROGRAM_FORMAT_ORVIKJSON), QDMI_SUCCESS);
  ASSERT_EQ(job.set_program(program), QDMI_SUCCESS);
  ASSERT_EQ(job.set_shots(shots), QDMI_SUCCESS);
}

/// Loads a built library once per test and opens sessions on an emulator.
class LibraryE2eBase {
protected:
  void load(Qdmi version) { library_ = std::make_unique<DeviceLibrary>(version); }

  const DeviceLibrary &library() const { return *library_; }
  Qdmi version() const { return library_->version(); }

  /// A session with the base URL set, not yet initialised.
  std::unique_ptr<Session> session_for(const EmulatorProcess &emulator) const {
    auto session = std::make_unique<Session>(*library_);
    EXPECT_EQ(session->set(QDMI_DEVICE_SESSION_PARAMETER_BASEURL, emulator.base_url()),
              QDMI_SUCCESS);
    return session;
  }

  /// An initialised session on the emulator's first computer.
  std::unique_ptr<Session> open(const EmulatorProcess &emulator) const {
    auto session = session_for(emulator);
    const int status = session->init();
    EXPECT_EQ(status, QDMI_SUCCESS);
    return session;
  }

  static std::string example(const std::string &name) {
    std::ifstream file(std::string(ORVIK_EXAMPLES_DIR) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

private:
  std::unique_ptr<DeviceLibrary> library_;
};

/// The flows both libraries run: instantiate with ORVIK_BOTH_LIBRARIES.
class LibraryE2eTest : public LibraryE2eBase, public ::testing::TestWithParam<Qdmi> {
protected:
  void SetUp() override { load(GetParam()); }
};

/// Flows of the QDMI 1.3 library only.
class Library13E2eTest : public LibraryE2eBase, public ::testing::Test {
protected:
  void SetUp() override { load(Qdmi::v13); }
};

/// Flows of the QDMI 1.4 library only.
class Library14E2eTest : public LibraryE2eBase, public ::testing::Test {
protected:
  void SetUp() override { load(Qdmi::v14); }
};

/// Names the instances of a parameterised suite after the library's QDMI version.
struct VersionName {
  std::string operator()(const ::testing::TestParamInfo<Qdmi> &param) const {
    return version_name(param.param);
  }
};

#define ORVIK_BOTH_LIBRARIES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(BothLibraries, suite, ::testing::Values(Qdmi::v13, Qdmi::v14),       \
                           VersionName())

} // namespace orvik::e2e
