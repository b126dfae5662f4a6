// End-to-end: start-up as a user sees it, through the real binary with a
// controlled environment: standard error's bytes and the exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/process.h"

namespace tokenkeeper::testing {
namespace {

const char kPlainUsage[] =
    "Usage of tokenkeeper:\n"
    "  -issuer string\n"
    "    \tZITADEL issuer, the assertion audience\n"
    "  -key-file string\n"
    "    \tPEM private key, re-read on every mint\n"
    "  -key-id string\n"
    "    \tmachine key id\n"
    "  -out string\n"
    "    \tfile the vendor image reads\n"
    "  -scope string\n"
    "    \trequested scopes (default \"openid\")\n"
    "  -token-url string\n"
    "    \tZITADEL token endpoint\n"
    "  -user-id string\n"
    "    \tmachine user id\n";

// Runs the binary under the program name "tokenkeeper" (argv[0] is what the
// usage text shows), with exactly `env` as its environment.
ProcessResult runTokenkeeper(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
  TempDir dir;  // an empty working directory: nothing may be created in it
  std::string link = dir.join("tokenkeeper");
  EXPECT_EQ(symlink(tokenkeeperPath().c_str(), link.c_str()), 0);
  std::vector<std::string> argv = {link};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = std::move(env);
  options.env["PATH"] = "/usr/bin:/bin";
  options.cwd = dir.path();
  ProcessResult r = runProcess(argv, options);
  // Start-up never creates a file: the working directory holds only the link.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // The usage text names the program as invoked; normalise the temp path.
  for (std::string* s : {&r.err, &r.out}) {
    size_t at;
    while ((at = s->find(link)) != std::string::npos) s->replace(at, link.size(), "tokenkeeper");
  }
  return r;
}

TEST(StartupTest, HelpFormsPrintUsageAndExitZero) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-help=yes"},
                                             {"-h="},
                                             {"-out", "/t", "-h", "-bogus"},
                                             {"-h", "run"}}) {
    ProcessResult r = runTokenkeeper(args);
    EXPECT_EQ(r.exitStatus, 0) << args[0];
    EXPECT_EQ(r.err, kPlainUsage) << args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(StartupTest, ParseErrorsPrintMessageThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-Out=/t"}, "flag provided but not defined: -Out"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"-out", "/a", "-scope"}, "flag needs an argument: -scope"},
      {{"---out"}, "bad flag syntax: ---out"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x", "-h"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    ProcessResult r = runTokenkeeper(c.args, {{"TOKEN_URL", "http://127.0.0.1:9/"}});
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    std::string usage = kPlainUsage;
    usage.replace(usage.find("    \tZITADEL token endpoint\n"),
                  sizeof("    \tZITADEL token endpoint\n") - 1,
                  "    \tZITADEL token endpoint (default \"http://127.0.0.1:9/\")\n");
    EXPECT_EQ(r.err, c.message + "\n" + usage);
  }
}

TEST(StartupTest, MissingRequiredSettingLogsOneDatedLineAndExitsOne) {
  std::map<std::string, std::string> full = {
      {"TOKEN_URL", "http://127.0.0.1:9/t"}, {"ISSUER", "http://i"},    {"USER_ID", "u"},
      {"KEY_FILE", "/nonexistent/k"},        {"OUT", "/nonexistent/o"}, {"TZ", "XST-5:30"}};
  struct Case {
    std::string unset;
    std::vector<std::string> args;
  } cases[] = {
      {"TOKEN_URL", {}},
      {"ISSUER", {}},
      {"USER_ID", {}},
      {"KEY_FILE", {}},
      {"OUT", {}},
      {"", {"-out="}},                 // an empty flag value empties the field
      {"", {"-issuer", ""}},           // so does an empty next argument
      {"OUT", {"run", "-out", "/t"}},  // a plain word ends the flags
      {"OUT", {"--", "-out", "/t"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = full;
    if (!c.unset.empty()) env[c.unset] = "";  // empty counts as unset
    std::time_t before = std::time(nullptr);
    ProcessResult r = runTokenkeeper(c.args, env);
    std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.exitStatus, 1) << c.unset;
    const std::string tail = "token-url, issuer, user-id, key-file and out are required\n";
    ASSERT_EQ(r.err.size(), 20 + tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(20), tail);
    // The prefix is the local time in the child's zone (UTC+05:30 here).
    std::string prefix = r.err.substr(0, 20);
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
      std::time_t local = t + std::time_t{5 * 3600 + 30 * 60};
      std::tm tm{};
      gmtime_r(&local, &tm);
      char want[32];
      std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &tm);
      matched = matched || prefix == want;
    }
    EXPECT_TRUE(matched) << prefix;
  }
}

TEST(StartupTest, NoEnvironmentNoArgumentsGivesTheLineWithoutUsage) {
  ProcessResult r = runTokenkeeper({});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                 R"(token-url, issuer, user-id, key-file )"
                                                 R"(and out are required\n)")))
      << r.err;
}

TEST(StartupTest, UsageShowsEnvironmentDefaultsQuotedAndPasswordHidden) {
  ProcessResult r =
      runTokenkeeper({"-issuer", "ignored", "-h"},
                     {{"ISSUER", "https://id.example.com/a\"b\\c\td\x01\xc3\xa9\xff"},
                      {"TOKEN_URL", "https://svc:s3cret@id.example.com/oauth/v2/token"},
                      {"SCOPE", ""},
                      {"KEY_ID", " "}});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err,
            "Usage of tokenkeeper:\n"
            "  -issuer string\n"
            "    \tZITADEL issuer, the assertion audience (default "
            "\"https://id.example.com/a\\\"b\\\\c\\td\\x01\xc3\xa9\\xff\")\n"
            "  -key-file string\n"
            "    \tPEM private key, re-read on every mint\n"
            "  -key-id string\n"
            "    \tmachine key id (default \" \")\n"
            "  -out string\n"
            "    \tfile the vendor image reads\n"
            "  -scope string\n"
            "    \trequested scopes (default \"openid\")\n"
            "  -token-url string\n"
            "    \tZITADEL token endpoint (default "
            "\"https://svc:xxxxx@id.example.com/oauth/v2/token\")\n"
            "  -user-id string\n"
            "    \tmachine user id\n");
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tokenkeeper::testing
