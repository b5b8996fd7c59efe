// Each built .so exports exactly its QDMI version's entry points, the
// injectable-client entry and what implementing orvik::IHttpClient needs; a
// host loading it the way QDMI drivers do resolves every one of them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The functions of both versions.
const std::vector<std::string> shared_functions = {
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

// What QDMI 1.4 adds.
const std::vector<std::string> qdmi14_functions = {
    "ORVIK_QDMI_device_job_set_programs",
    "ORVIK_QDMI_device_job_get_program",
    "ORVIK_QDMI_device_job_get_program_status",
};

// One row of the parameter table: name becomes the test-name suffix, path goes to both nm and
// dlopen, and version_node is the node each exported symbol must carry. c_functions lists the
// plain C names, without a version.
struct Library {
  const char *name;
  const char *path;
  const char *version_node;
  std::vector<std::string> c_functions;
};

// Taking the first list by value means the append works on a copy and leaves shared_functions as
// it was.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string> &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Must stay below the two function lists: these rows copy the vectors during start-up, and objects
// of one source file are constructed in order of definition. Qdmi13 expects 19 C functions, Qdmi14
// those plus 3, so 22.
const Library libraries[] = {
    {"Qdmi13", ORVIK_LIBRARY_PATH, ORVIK_VERSION_NODE, shared_functions},
    {"Qdmi14", ORVIK_LIBRARY14_PATH, ORVIK_VERSION14_NODE,
     joined(shared_functions, qdmi14_functions)},
};

class ExportedSymbols : public ::testing::TestWithParam<Library> {};

// Mangled spellings, because nm runs without demangling and dlsym takes raw names. The client
// entry has to stay first, since the host test looks it up as cxx_symbols[0]; the rest are the
// interface's destructors, vtable and type information.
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
  // Skips the whole run of '@', so f@@N and f@N both give N. A symbol without a version gives an
  // empty string.
  const auto at = symbol.find('@');
  return at == std::string::npos ? std::string() : symbol.substr(symbol.find_first_not_of('@', at));
}

std::string without_version(const std::string &symbol) {
  // Without an '@', find returns npos and substr keeps the whole name.
  return symbol.substr(0, symbol.find('@'));
}

std::set<std::string> defined_dynamic_symbols(const std::string &library) {
  // -D reads the dynamic symbol table and --defined-only drops what the library merely imports.
  // The posix format puts the name first on each line, so reading one field is enough.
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
  // A failing nm could print few names or none, so its exit status is part of the check.
  EXPECT_EQ(pclose(pipe), 0);
  return names;
}

TEST_P(ExportedSymbols, OnlyTheIntendedSymbolsAreVisible) {
  std::set<std::string> expected(GetParam().c_functions.begin(), GetParam().c_functions.end());
  expected.insert(std::begin(cxx_symbols), std::end(cxx_symbols));
  std::set<std::string> actual;
  for (const auto &symbol : defined_dynamic_symbols(GetParam().path)) {
    // The version node itself is an absolute symbol of the same name.
    if (symbol == GetParam().version_node) {
      continue;
    }
    // The version has to be compared before it is cut off, because actual keeps bare names.
    EXPECT_EQ(version_of(symbol), GetParam().version_node)
        << "symbol outside the library's node: " << symbol;
    actual.insert(without_version(symbol));
  }
  // The sets are compared in both directions, one name at a time, so that a failure names the
  // extra or missing symbol.
  for (const auto &name : actual) {
    EXPECT_TRUE(expected.count(name) == 1) << "unexpected exported symbol: " << name;
  }
  for (const auto &name : expected) {
    EXPECT_TRUE(actual.count(name) == 1) << "missing exported symbol: " << name;
  }
}

TEST_P(ExportedSymbols, HostResolvesEveryFunctionWithLocalBinding) {
  // RTLD_NOW makes dlopen itself fail on an unresolved function. RTLD_LOCAL keeps the names out of
  // the global scope, so two libraries defining the same functions do not get mixed up.
  void *handle = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const auto &name : GetParam().c_functions) {
    EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
  }
  EXPECT_NE(dlsym(handle, cxx_symbols[0]), nullptr);
  using Init = int (*)();
  const auto initialize = reinterpret_cast<Init>(dlsym(handle, "ORVIK_QDMI_device_initialize"));
  ASSERT_NE(initialize, nullptr);
  EXPECT_EQ(initialize(), 0);
  dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(EachLibrary, ExportedSymbols, ::testing::ValuesIn(libraries),
                         [](const ::testing::TestParamInfo<Library> &library) {
                           // The suffix has to be unique per row and made of letters, digits or
                           // underscores for GoogleTest to accept it.
                           return std::string(library.param.name);
                         });

} // namespace
