#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tokenkeeper {
namespace {

// What logLine writes for `message`, read back from a file put in place of
// standard error for the call.
std::string loggedBytes(std::string_view message) {
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) return "no temporary file";
  int saved = dup(STDERR_FILENO);
  dup2(fileno(sink), STDERR_FILENO);
  logLine(message);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string bytes;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) bytes.push_back(static_cast<char>(c));
  std::fclose(sink);
  return bytes;
}

TEST(LogTest, OneMessageIsOneLine) {
  using namespace std::string_literals;
  struct Case {
    std::string name, message, wantAfterPrefix;
  } cases[] = {
      {"plain", "token written to /t, next mint in 48m0s",
       "token written to /t, next mint in 48m0s"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return and line feed", "a\r\nb", R"(a\r\nb)"},
      {"a forged line",
       "token endpoint returned 502: x\n2026/12/20 14:00:00 token written to /t, next mint in "
       "48m0s",
       R"(token endpoint returned 502: x\n2026/12/20 14:00:00 token written to /t, next mint in 48m0s)"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {"NUL and other control bytes", "a\0b\x01\x1f\x0b\x0c"s, R"(a\x00b\x01\x1f\x0b\x0c)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"tab, backslash and quotes stay", "a\tb\\n\"c'", "a\tb\\n\"c'"},
      {"UTF-8 stays, other bytes from 0x80 on do not", "caf\xc3\xa9 \x80\xff",
       "caf\xc3\xa9 \\x80\\xff"},
      {"C1 and bidirectional controls", "\xc2\x85\xe2\x80\xae\xe2\x80\xa8",
       R"(\u0085\u202e\u2028)"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string line = loggedBytes(c.message);
    ASSERT_GE(line.size(), 21u) << c.name;
    EXPECT_EQ(line.substr(20), c.wantAfterPrefix + "\n") << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
  }
}

// Up to kMaxLogLine bytes a line is written whole; past that it is cut
// between two escapes or characters, never inside one, and says so.
TEST(LogTest, NoLineIsLongerThanTheJournalReadsAsOne) {
  const size_t prefix = 20;
  const size_t room = kMaxLogLine - prefix - 1;  // the line feed
  std::string fits(room, 'x');
  std::string whole = loggedBytes(fits);
  EXPECT_EQ(whole.substr(prefix), fits + "\n");

  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"plain", std::string(room + 1, 'x')},
      {"a megabyte", std::string(1 << 20, 'x')},
      {"escapes", std::string(20000, '\n') + "<0>end"},
      {"three-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\xe2\x82\xac";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    std::string line = loggedBytes(c.message);
    EXPECT_LE(line.size(), kMaxLogLine) << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    EXPECT_NE(line.find(" more bytes)\n"), std::string::npos) << c.name;
    EXPECT_EQ(line.find("<0>"), std::string::npos) << c.name;
    // Cut on a boundary: what stands before the marker is whole.
    std::string body = line.substr(prefix, line.rfind("... (") - prefix);
    EXPECT_TRUE(body.empty() || body.back() == 'x' || body.back() == 'n' ||
                body.substr(body.size() - 3) == "\xe2\x82\xac")
        << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper
