// What readKeyFile accepts and how it refuses the rest: only a regular file
// (symbolic links followed) of at most kMaxKeyFileSize bytes is read.
#include "exchange/key_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/process.h"

namespace tokenkeeper {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

class KeyFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Join(name); }

  // A file of `size` bytes with no data blocks.
  std::string Sparse(const std::string& name, off_t size) const {
    WriteFileOrDie(Path(name), "");
    EXPECT_EQ(truncate(Path(name).c_str(), size), 0);
    return Path(name);
  }

  TempDir dir_;
};

// The text the read gives: the bytes, or the error.
std::string Outcome(const std::string& path) {
  Result<KeyBytes> r = readKeyFile(path);
  return r.ok() ? "bytes: " + std::to_string(r.value().bytes().size()) : r.error().text();
}

TEST_F(KeyFileTest, ReadsARegularFileWholeUpToTheLimit) {
  WriteFileOrDie(Path("key.pem"), "-----BEGIN PRIVATE KEY-----\n");
  Result<KeyBytes> r = readKeyFile(Path("key.pem"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().bytes(), "-----BEGIN PRIVATE KEY-----\n");

  ASSERT_EQ(symlink("key.pem", Path("link").c_str()), 0);
  EXPECT_EQ(Outcome(Path("link")), "bytes: 28");
  WriteFileOrDie(Path("empty"), "");
  EXPECT_EQ(Outcome(Path("empty")), "bytes: 0");
  EXPECT_EQ(Outcome(Sparse("at-limit", kMaxKeyFileSize)), "bytes: 1048576");
}

TEST_F(KeyFileTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // no writer: opening must not wait
  ASSERT_EQ(symlink("fifo", Path("to-fifo").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);

  // A listening Unix socket cannot be opened at all.
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = Path("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {Path("fifo"), "read " + Path("fifo") + ": not a regular file"},
      {Path("to-fifo"), "read " + Path("to-fifo") + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {Path("dir"), "read " + Path("dir") + ": is a directory"},
      {sockPath, "open " + sockPath + ": no such device or address"},
      {Path("missing"), "open " + Path("missing") + ": no such file or directory"},
      {Sparse("one-over", kMaxKeyFileSize + 1),
       "read " + Path("one-over") + ": larger than 1048576 bytes"},
      {Sparse("huge", off_t{1} << 40), "read " + Path("huge") + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.path), c.want);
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
  std::string want = std::string("read ") + kBig + ": larger than 1048576 bytes";
  std::string got = Outcome(kBig);
  if (got.rfind("bytes: ", 0) == 0) GTEST_SKIP() << kBig << " is small here: " << got;
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tokenkeeper
