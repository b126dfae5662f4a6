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
      {"bytes from 0x80 on stay", "caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    std::string line = loggedBytes(c.message);
    ASSERT_GE(line.size(), 21u) << c.name;
    EXPECT_EQ(line.substr(20), c.wantAfterPrefix + "\n") << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
  }
}

// Escapes that cross the line's stack buffer, and a line longer than it.
TEST(LogTest, LongLinesAreWrittenWhole) {
  std::string message(20000, '\n');
  message += "end";
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "\\n";
  EXPECT_EQ(loggedBytes(message).substr(20), want + "end\n");
  std::string plain(40000, 'x');
  EXPECT_EQ(loggedBytes(plain).substr(20), plain + "\n");
}

}  // namespace
}  // namespace tokenkeeper
