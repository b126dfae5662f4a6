// What readKeyFile accepts and how it refuses the rest: only a regular file
// (symbolic links followed) of at most kMaxKeyFileSize bytes is read.
#include "exchange/key_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::TempDir;
using testing::writeFileOrDie;

class KeyFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.join(name); }

  // A file of `size` bytes with no data blocks.
  std::string sparse(const std::string& name, off_t size) const {
    writeFileOrDie(path(name), "");
    EXPECT_EQ(truncate(path(name).c_str(), size), 0);
    return path(name);
  }

  TempDir dir_;
};

// The text the read gives: the bytes, or the error.
std::string outcome(const std::string& path) {
  Result<KeyBytes> r = readKeyFile(path);
  return r.ok() ? "bytes: " + std::to_string(r.value().bytes().size()) : r.error().text();
}

TEST_F(KeyFileTest, ReadsARegularFileWholeUpToTheLimit) {
  writeFileOrDie(path("key.pem"), "-----BEGIN PRIVATE KEY-----\n");
  Result<KeyBytes> r = readKeyFile(path("key.pem"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().bytes(), "-----BEGIN PRIVATE KEY-----\n");

  ASSERT_EQ(symlink("key.pem", path("link").c_str()), 0);
  EXPECT_EQ(outcome(path("link")), "bytes: 28");
  writeFileOrDie(path("empty"), "");
  EXPECT_EQ(outcome(path("empty")), "bytes: 0");
  EXPECT_EQ(outcome(sparse("at-limit", kMaxKeyFileSize)), "bytes: 1048576");
}

TEST_F(KeyFileTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: opening must not wait
  ASSERT_EQ(symlink("fifo", path("to-fifo").c_str()), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);

  // A listening Unix socket cannot be opened at all.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {path("fifo"), "read " + path("fifo") + ": not a regular file"},
      {path("to-fifo"), "read " + path("to-fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {path("dir"), "read " + path("dir") + ": is a directory"},
      {sockPath, "open " + sockPath + ": no such device or address"},
      {path("missing"), "open " + path("missing") + ": no such file or directory"},
      {sparse("one-over", kMaxKeyFileSize + 1),
       "read " + path("one-over") + ": larger than 1048576 bytes"},
      {sparse("huge", off_t{1} << 40), "read " + path("huge") + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.path), c.want);
  close(sock);
}

// A file whose size says nothing of its content (as files in /proc say 0)
// is still held to the limit while it is read.
TEST_F(KeyFileTest, LimitHoldsWhileReadingWhateverTheSizeSays) {
  const char kBig[] = "/proc/kallsyms";  // several MiB, size 0
  struct stat st {};
  if (stat(kBig, &st) != 0 || st.st_size != 0 || access(kBig, R_OK) != 0) {
    GTEST_SKIP() << kBig << " is not readable here";
  }
  // Its real length, read here and not by the code under test.
  std::ifstream in(kBig, std::ios::binary);
  std::streamsize length = 0;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) length += in.gcount();
  if (length <= static_cast<std::streamsize>(kMaxKeyFileSize)) {
    GTEST_SKIP() << kBig << " holds only " << length << " bytes here";
  }
  EXPECT_EQ(outcome(kBig), std::string("read ") + kBig + ": larger than 1048576 bytes");
}

}  // namespace
}  // namespace tokenkeeper
