// The built .so exports exactly the QDMI entry points, the injectable-client
// entry and what implementing orvik::IHttpClient needs; a host loading it the
// way QDMI drivers do resolves every one of them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

const char *const c_functions[] = {
    "ORVIK_QDMI_device_initialize",
    "ORVIK_QDMI_device_finalize",
    "ORVIK_QDMI_device_session_alloc",
    "ORVIK_QDMI_device_session_set_parameter",
    "ORVIK_QDMI_device_session_init",
    "ORVIK_QDMI_device_session_free",
    "ORVIK_QDMI_device_session_query_device_property",
    "ORVIK_QDMI_device_session_query_site_property",
    "ORVIK_QDMI_device_session_query_operation_property",
    "ORVIK_QDMI_device_session_create_device_job",
    "ORVIK_QDMI_device_session_retrieve_device_job_by_id",
    "ORVIK_QDMI_device_job_set_parameter",
    "ORVIK_QDMI_device_job_query_property",
    "ORVIK_QDMI_device_job_submit",
    "ORVIK_QDMI_device_job_cancel",
    "ORVIK_QDMI_device_job_check",
    "ORVIK_QDMI_device_job_wait",
    "ORVIK_QDMI_device_job_get_results",
    "ORVIK_QDMI_device_job_free",
};

const char *const cxx_symbols[] = {
    "_Z47ORVIK_QDMI_device_session_init_with_http_clientP32ORVIK_QDMI_Device_Session_impl_"
    "dSt10unique_ptrIN5orvik11IHttpClientESt14default_deleteIS3_EE",
    "_ZN5orvik11IHttpClientD0Ev",
    "_ZN5orvik11IHttpClientD1Ev",
    "_ZN5orvik11IHttpClientD2Ev",
    "_ZTVN5orvik11IHttpClientE",
    "_ZTIN5orvik11IHttpClientE",
    "_ZTSN5orvik11IHttpClientE",
};

// nm prints a versioned symbol as name@@node (the default version) or name@node.
std::string version_of(const std::string &symbol) {
  const auto at = symbol.find('@');
  return at == std::string::npos ? std::string() : symbol.substr(symbol.find_first_not_of('@', at));
}

std::string without_version(const std::string &symbol) {
  return symbol.substr(0, symbol.find('@'));
}

std::set<std::string> defined_dynamic_symbols(const std::string &library) {
  const std::string command = "nm -D --defined-only --format=posix '" + library + "'";
  FILE *pipe = popen(command.c_str(), "r");
  std::set<std::string> names;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run nm";
    return names;
  }
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty()) {
      names.insert(name);
    }
  }
  EXPECT_EQ(pclose(pipe), 0);
  return names;
}

TEST(ExportedSymbols, OnlyTheIntendedSymbolsAreVisible) {
  std::set<std::string> expected(std::begin(c_functions), std::end(c_functions));
  expected.insert(std::begin(cxx_symbols), std::end(cxx_symbols));
  std::set<std::string> actual;
  for (const auto &symbol : defined_dynamic_symbols(ORVIK_LIBRARY_PATH)) {
    // The version node itself is an absolute symbol of the same name.
    if (symbol == ORVIK_VERSION_NODE) {
      continue;
    }
    EXPECT_EQ(version_of(symbol), ORVIK_VERSION_NODE)
        << "symbol outside the library's node: " << symbol;
    actual.insert(without_version(symbol));
  }
  for (const auto &name : actual) {
    EXPECT_TRUE(expected.count(name) == 1) << "unexpected exported symbol: " << name;
  }
  for (const auto &name : expected) {
    EXPECT_TRUE(actual.count(name) == 1) << "missing exported symbol: " << name;
  }
}

TEST(ExportedSymbols, HostResolvesEveryFunctionWithLocalBinding) {
  void *handle = dlopen(ORVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const char *name : c_functions) {
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
  EXPECT_NE(dlsym(handle, cxx_symbols[0]), nullptr);
  using Init = int (*)();
  const auto initialize = reinterpret_cast<Init>(dlsym(handle, "ORVIK_QDMI_device_initialize"));
  ASSERT_NE(initialize, nullptr);
  EXPECT_EQ(initialize(), 0);
  dlclose(handle);
}

} // namespace
