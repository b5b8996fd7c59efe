// The emulator's --tls mode through the loaded library: trusted only through ORVIK_CA_BUNDLE.
#include <cstdlib>

#include "e2e_fixture.hpp"

namespace orvik::e2e {
namespace {

class TlsE2e : public LibraryE2eTest {
protected:
  void TearDown() override { unsetenv("ORVIK_CA_BUNDLE"); }
};

TEST_P(TlsE2e, SessionOverHttpsTrustsTheNamedCertificateOnly) {
  const EmulatorProcess emulator({"--tls"});
  ASSERT_EQ(emulator.base_url().rfind("https://127.0.0.1:", 0), 0U);
  ASSERT_FALSE(emulator.ca_file().empty());
  EXPECT_EQ(emulator.get("/vetra/health").status, 200);

  {
    auto refused = session_for(emulator);
    EXPECT_EQ(refused->init(), QDMI_ERROR_FATAL); // a self-signed server, not in the system store
  }
  setenv("ORVIK_CA_BUNDLE", emulator.ca_file().c_str(), 1);
  const auto session = open(emulator);
  EXPECT_EQ(session->device_value<size_t>(QDMI_DEVICE_PROPERTY_QUBITSNUM), 9U);
}

ORVIK_BOTH_LIBRARIES(TlsE2e);

} // namespace
} // namespace orvik::e2e
