/*
 * Checks the logger from outside, by starting a separate probe program through the shell and
 * reading what it prints. A process of its own is needed for each setting because the logger reads
 * its level once per process. run_probe() sets the variable, picks the probe's mode and returns
 * the raw output, which the tests search directly or split with lines_of().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the probe with the level variable set (or unset) and returns its stderr.
std::string run_probe(const char *level, const std::string &mode = "levels") {
  // `env -u` removes a value inherited from the test's own environment. The single quotes keep an
  // empty value and the spaces in " INFO" and "INFO " intact through the shell.
  std::string command = level == nullptr
                            ? "env -u ORVIK_CPP_API_LOG_LEVEL "
                            : "env 'ORVIK_CPP_API_LOG_LEVEL=" + std::string(level) + "' ";
  // popen() reads standard output alone, so stderr is redirected into it.
  command += std::string(ORVIK_LOG_PROBE) + " " + mode + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t read = 0;
  while (pipe != nullptr && (read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, read);
  }
  if (pipe != nullptr) {
    // Zero means the probe ran and exited normally, so empty output really is silence and not a
    // failed start.
    EXPECT_EQ(pclose(pipe), 0);
  }
  return output;
}

// getline drops the newline and yields no extra entry for the final one, so the size equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

struct LevelCase {
  const char *value; // nullptr: unset
  bool error, info, debug;
};

// Unset means ERROR. A variable that is set but not exactly one of the three words, the empty
// value included, silences every level.
TEST(Logger, LevelIsChosenByTheExactVariableValue) {
  const LevelCase cases[] = {
      {nullptr, true, false, false}, {"ERROR", true, false, false},  {"INFO", true, true, false},
      {"DEBUG", true, true, true},   {"debug", false, false, false}, {"Info", false, false, false},
      {"", false, false, false},     {" INFO", false, false, false}, {"INFO ", false, false, false},
      {"WARN", false, false, false}, {"OFF", false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : std::string("'") + c.value + "'");
    const std::string output = run_probe(c.value);
    EXPECT_EQ(output.find(" ERROR probe error\n") != std::string::npos, c.error);
    EXPECT_EQ(output.find(" INFO probe info\n") != std::string::npos, c.info);
    EXPECT_EQ(output.find(" DEBUG probe debug\n") != std::string::npos, c.debug);
    if (!c.error) {
      EXPECT_EQ(output, "");
    }
  }
}

TEST(Logger, LineIsTimestampLevelWordAndMessage) {
  const auto lines = lines_of(run_probe("DEBUG"));
  // The fourth line comes from an empty message, which still gets its timestamp and level.
  ASSERT_EQ(lines.size(), 4u);
  // "YYYY-MM-DD HH:MM:SS ": digits everywhere but the separators.
  const auto is_stamp = [](const std::string &text) {
    // 20 characters with the trailing space. The caller checks the length before passing a piece
    // in, so indexing stays in range.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    for (size_t i = 0; i < shape.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
      if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
        return false;
      }
    }
    return true;
  };
  const char *expected_tails[] = {"ERROR probe error", "INFO probe info", "DEBUG probe debug",
                                  "INFO "};
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(is_stamp(lines[i].substr(0, 20))) << lines[i];
    EXPECT_EQ(lines[i].substr(20), expected_tails[i]);
  }
}

TEST(Logger, LinesFromTwoThreadsNeverInterleave) {
  const auto lines = lines_of(run_probe("ERROR", "threads"));
  // Two threads write 2,000 messages each. A lost or merged line changes the count, and a mixed
  // one matches neither `a` nor `b`.
  ASSERT_EQ(lines.size(), 4000u);
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  for (const auto &line : lines) {
    ASSERT_GE(line.size(), 26u);
    const std::string message = line.substr(26); // after "YYYY-MM-DD HH:MM:SS ERROR "
    ASSERT_TRUE(message == a || message == b) << line;
  }
}

TEST(Logger, LevelIsReadOncePerProcess) {
  // The probe sets the variable to DEBUG after its first line. Finding "before" shows that logging
  // worked, so the absence of "after" is due to the level.
  const std::string output = run_probe("ERROR", "late-change");
  EXPECT_THAT(output, testing::HasSubstr(" ERROR before\n"));
  EXPECT_THAT(output, testing::Not(testing::HasSubstr("after")));
}

} // namespace
