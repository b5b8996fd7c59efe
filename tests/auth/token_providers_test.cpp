// Choosing the token source, and the two providers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/auth_context.hpp"
#include "auth_fixtures.hpp"
#include "support/log_capture.hpp"

namespace orvik {
namespace {

using testing::EnvVar;
using testing::LogCapture;
using testing::PinnedClock;
using testing::TempFile;

using Optional = std::optional<std::string>;
// Checks how configure_authentication picks a token source, and what the two providers return or
// throw. Configuration cases set both environment variables, build a context and inspect the type
// of its provider. File cases write a temporary file, or leave it absent, and compare the complete
// error text. Where expiry matters the clock is pinned, so a token's remaining time is an exact
// number. The last tests cover rereading a changed file and keeping token text out of parse
// errors.
const std::string conflict_message =
    "Multiple authentication methods configured: token, tokens_file. "
    "Provide only one of token or tokens_file.";

enum class Source { none, external, file, conflict };

struct ConfigCase {
  const char *name;
  // An unset value means the parameter is not passed or the variable is removed. An empty string
  // is different: it counts as given.
  Optional token_parameter, file_parameter, token_env, file_env;
  Source expected;
  std::string external_token; // for Source::external
};

void PrintTo(const ConfigCase &c, std::ostream *os) {
  *os << c.name;
}

class ConfigureTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigureTest, ChoosesTheSource) {
  const ConfigCase &c = GetParam();
  // Both variables are controlled in every case, even when unset, so values from the caller's
  // environment cannot change the choice. The destructors put the old values back.
  const EnvVar token_env("ORVIK_TOKEN", c.token_env);
  const EnvVar file_env("ORVIK_TOKENS_FILE", c.file_env);

  if (c.expected == Source::conflict) {
    try {
      configure_authentication(c.token_parameter, c.file_parameter);
      FAIL() << "no configuration error";
    } catch (const ClientConfigurationError &error) {
      // The right side is a std::string, so the text is compared and not the pointers.
      EXPECT_EQ(error.what(), conflict_message);
    }
    return;
  }
  AuthContext context = configure_authentication(c.token_parameter, c.file_parameter);
  // Configuring only chooses a provider; no token has been fetched yet.
  EXPECT_FALSE(context.cached_token);
  switch (c.expected) {
  case Source::none:
    EXPECT_EQ(context.provider, nullptr);
    EXPECT_EQ(authorization_value(context, 1), "");
    break;
  case Source::external:
    // A fatal check, so a null or wrong provider ends the test before it is used.
    ASSERT_NE(dynamic_cast<ExternalToken *>(context.provider.get()), nullptr);
    EXPECT_EQ(authorization_value(context, 1), "Bearer " + c.external_token);
    break;
  // Only Source::file gets here, since conflict has already returned.
  default:
    ASSERT_NE(dynamic_cast<TokensFileReader *>(context.provider.get()), nullptr);
    try {
      context.provider->get_token();
      FAIL() << "the test's tokens file must not exist";
    } catch (const ClientAuthenticationError &error) {
      // The path in the message shows that the parameter or variable actually reached the reader.
      EXPECT_NE(std::string(error.what()).find("'/no/such/tokens.json'"), std::string::npos);
    }
  }
}

const Optional unset;
// Must not exist: the file cases recognise the reader by its failure to open this path.
const Optional path = "/no/such/tokens.json";

// Parameters take precedence over the environment as a whole. With parameter "p" and both
// variables set, the result is "p" and not a conflict; the variables matter only when both
// parameters are unset, and then setting both is a conflict.
INSTANTIATE_TEST_SUITE_P(
    Sources, ConfigureTest,
    ::testing::Values(
        ConfigCase{"Nothing", unset, unset, unset, unset, Source::none, ""},
        ConfigCase{"TokenParameter", "p", unset, unset, unset, Source::external, "p"},
        ConfigCase{"TokenParameterIgnoresEnvironment", "p", unset, "e", path, Source::external,
                   "p"},
        ConfigCase{"EmptyTokenParameter", "", unset, unset, unset, Source::external, ""},
        ConfigCase{"FileParameterIgnoresEnvironment", unset, path, "e", unset, Source::file, ""},
        ConfigCase{"BothParameters", "p", path, unset, unset, Source::conflict, ""},
        ConfigCase{"BothParametersWhateverTheEnvironment", "p", path, "e", path, Source::conflict,
                   ""},
        ConfigCase{"TokenEnvironment", unset, unset, "e", unset, Source::external, "e"},
        ConfigCase{"EmptyTokenEnvironmentCounts", unset, unset, "", unset, Source::external, ""},
        ConfigCase{"FileEnvironment", unset, unset, unset, path, Source::file, ""},
        ConfigCase{"BothEnvironment", unset, unset, "e", path, Source::conflict, ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Turns the exception into text so that callers can compare the whole message. If nothing is
// thrown, the placeholder makes the comparison fail readably; other exception types pass through.
std::string error_of(TokenProviderInterface &provider) {
  try {
    provider.get_token();
  } catch (const ClientAuthenticationError &error) {
    return error.what();
  }
  return "(no error)";
}

// Default-constructed providers hold no value, and each reports that in its own words.
TEST(ProvidersTest, WithoutValueTheyFail) {
  ExternalToken external;
  EXPECT_EQ(error_of(external), "No external token available");
  TokensFileReader reader;
  EXPECT_EQ(error_of(reader), "Failed to read access token from file: No tokens file available");
}

constexpr std::int64_t now = 1'700'000'000;

struct FileCase {
  const char *name;
  std::optional<std::string> content; // unset: no file at all
  std::string error;                  // "{path}" stands for the file's path
};

void PrintTo(const FileCase &c, std::ostream *os) {
  *os << c.name;
}

class TokensFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(TokensFileTest, RefusesUnusableFiles) {
  const FileCase &c = GetParam();
  const PinnedClock clock(now);
  // This constructor only builds the path and creates nothing, so the case without content really
  // has no file.
  const TempFile file("tokens.json");
  if (c.content) {
    file.write(*c.content);
  }
  std::string expected = c.error;
  // Each pass replaces one six-character placeholder and searches again from the start; the
  // "Missing" text has two. This ends only because the file's path does not itself contain the
  // placeholder.
  for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}")) {
    expected.replace(at, 6, file.path());
  }
  TokensFileReader reader(file.path());
  EXPECT_EQ(error_of(reader), expected);
}

// Shared by three cases: no token in the file, a token expiring exactly now (zero seconds left)
// and a token without "exp".
const std::string expired = "Failed to read access token from file '{path}': Access token in file "
                            "has expired or is not valid";

INSTANTIATE_TEST_SUITE_P(
    Files, TokensFileTest,
    ::testing::Values(
        FileCase{"Missing", std::nullopt,
                 "Failed to read access token from file '{path}': Failed to open tokens file: "
                 "{path}"},
        FileCase{"NotJson", "access_token=abc",
                 "Failed to parse tokens file: [json.exception.parse_error.101] parse error at "
                 "line 1, column 1: syntax error while parsing value - invalid literal"},
        FileCase{"Array", "[]",
                 "Failed to parse tokens file: [json.exception.type_error.306] cannot use "
                 "value() with array"},
        FileCase{"NumberAsToken", R"({"access_token": 12345})",
                 "Failed to parse tokens file: [json.exception.type_error.302] type must be "
                 "string, but is number"},
        FileCase{"NoToken", R"({"refresh_token":"r"})", expired},
        FileCase{"Expired", R"({"access_token":")" + testing::token_expiring_at(now) + R"("})",
                 expired},
        FileCase{"NoExp",
                 R"({"access_token":")" + testing::token_with_claims(R"({"sub":"u"})") + R"("})",
                 expired}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(TokensFileReaderTest, ReadsTheFileAgainOnEveryCall) {
  const PinnedClock clock(now);
  // One second left is enough for the reader itself; the 60-second margin belongs to
  // authorization_value.
  const std::string first = testing::token_expiring_at(now + 1);
  const std::string second = testing::token_expiring_at(now + 3600);
  const TempFile file("tokens.json", R"({"access_token":")" + first + R"(","other":1})");
  TokensFileReader reader(file.path());
  LogCapture log;

  EXPECT_EQ(reader.get_token(), first);
  // Writing truncates the file, so nothing of the first content remains. The same reader must then
  // return the new token, which rules out a value kept from the first call.
  file.write(R"({"access_token":")" + second + R"("})");
  EXPECT_EQ(reader.get_token(), second);

  EXPECT_TRUE(log.has_line("INFO", "Reading tokens from file: " + file.path()));
}

TEST(TokensFileReaderTest, ParseErrorDoesNotQuoteTheToken) {
  const PinnedClock clock(now);
  const std::string token = testing::token_expiring_at(now + 3600);
  // Cut off inside the token, and a bad literal right after a complete token.
  for (const std::string &content : std::vector<std::string>{
           R"({"access_token":")" + token, R"({"access_token":")" + token + R"(" x})",
           R"({"access_token":)" + token + "}"}) {
    SCOPED_TRACE(content);
    const TempFile file("tokens.json", content);
    TokensFileReader reader(file.path());
    const std::string error = error_of(reader);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It stops before the column number, which differs between the three contents.
    EXPECT_EQ(error.rfind("Failed to parse tokens file: [json.exception.parse_error.101] parse "
                          "error at line 1, column ",
                          0),
              0U)
        << error;
    // The parser puts these words before its quote of the input, so their absence shows that the
    // quote was removed.
    EXPECT_EQ(error.find("last read"), std::string::npos) << error;
    // The fixed first part has 20 characters and the dot is at index 20, so index 21 starts the
    // payload. Sixteen characters from there are enough to notice a partial quote.
    EXPECT_EQ(error.find(token.substr(21, 16)), std::string::npos) << error;
  }
}

} // namespace
} // namespace orvik
