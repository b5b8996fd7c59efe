// Writes a known set of lines through the library's logger, so tests can read
// what a process with a given ORVIK_CPP_API_LOG_LEVEL puts on stderr.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "log/logger.hpp"

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "levels";
  orvik::Logger &log = orvik::Logger::instance();
  if (mode == "levels") {
    log.error("probe error");
    log.info("probe info");
    log.debug("probe debug");
    log.info("");
  } else if (mode == "threads") {
    const auto writer = [&log](const char *tag) {
      const std::string message(200, *tag);
      for (int i = 0; i < 2000; ++i) {
        log.error(message);
      }
    };
    std::thread first(writer, "a");
    std::thread second(writer, "b");
    first.join();
    second.join();
  } else if (mode == "late-change") {
    log.error("before");
    setenv("ORVIK_CPP_API_LOG_LEVEL", "DEBUG", 1);
    log.debug("after");
  }
  return 0;
}
