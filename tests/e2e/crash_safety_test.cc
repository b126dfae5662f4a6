// End-to-end: the token file survives a service that is killed at any
// moment. The real binary is started and killed with SIGKILL hundreds of
// times, at random moments around its mint, while a reader opens and reads
// the token file in a tight loop. After the first publication the reader
// must always find a whole token that the stand-in issued, and the
// directory must hold nothing but the token file and hidden temporary
// leftovers of killed cycles.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

// Both bounds hold the run to well under a minute on a slow machine.
constexpr int kMaxKills = 1500;
constexpr auto kKillBudget = std::chrono::seconds(25);
constexpr int kMaxDelayMicros = 50000;

// Reads the token file over and over, counting what it finds.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~Reader() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  long reads() const { return reads_; }
  // Each read that found no file, an empty one or failed, with its reason.
  const std::map<std::string, long>& faults() const { return faults_; }
  // Every distinct content seen, with how often.
  const std::map<std::string, long>& seen() const { return seen_; }
  // The contents in the order first read, each change once.
  const std::vector<std::string>& changes() const { return changes_; }

 private:
  void Run() {
    while (!stop_) {
      ++reads_;
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++faults_[std::string("open: ") + std::strerror(errno)];
        continue;
      }
      std::string content;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
      if (n < 0) ++faults_[std::string("read: ") + std::strerror(errno)];
      close(fd);
      if (content.empty()) {
        ++faults_["empty file"];
      } else {
        ++seen_[content];
        if (changes_.empty() || changes_.back() != content) changes_.push_back(content);
      }
    }
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  long reads_ = 0;
  std::map<std::string, long> faults_;
  std::map<std::string, long> seen_;
  std::vector<std::string> changes_;
  std::thread thread_;  // last: starts once the rest is built
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool IsTemporaryName(const std::string& name) {
  const std::string prefix = ".token-";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 10) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

TEST(CrashSafetyTest, KilledServiceNeverLeavesAMissingOrPartialToken) {
  StandInOptions o;
  o.expiresIn = "1";  // a second mint 0.8 s after the first, if it lives that long
  StandIn idp(o);
  TempDir out;  // the token's own directory, apart from the service's logs
  const std::string tokenPath = out.Join("token");
  Service s(idp);
  s.env["OUT"] = tokenPath;

  // The first publication, before anyone reads.
  ASSERT_TRUE(s.StartAndWaitForLines(1)) << s.Stderr();
  s.Stop();
  ASSERT_FALSE(ReadFileOrEmpty(tokenPath).empty()) << s.Stderr();

  Reader reader(tokenPath);
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> delay(0, kMaxDelayMicros);
  int kills = 0, endedByThemselves = 0;
  std::string lastEnding;
  auto deadline = std::chrono::steady_clock::now() + kKillBudget;
  while (kills < kMaxKills && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(s.StartAndWaitForLines(0));
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ProcessResult ended;
    if (s.WaitForExit(std::chrono::milliseconds(0), &ended)) {
      ++endedByThemselves;
      lastEnding = s.Stderr();
    }
    s.Stop();
    ++kills;
  }
  reader.Stop();

  EXPECT_EQ(endedByThemselves, 0) << "a service ended by itself: " << lastEnding;
  EXPECT_TRUE(reader.faults().empty()) << [&] {
    std::string text;
    for (const auto& [why, count] : reader.faults()) {
      text += why + " x" + std::to_string(count) + "\n";
    }
    return text;
  }();

  std::map<std::string, int> issued;  // token -> request number
  for (const StandInRequest& r : idp.requests()) {
    if (r.token) issued[*r.token] = r.n;
  }
  for (const auto& [content, count] : reader.seen()) {
    EXPECT_TRUE(issued.count(content)) << "read " << count << " times, never issued: " << content;
  }
  // Runs never overlap, so the file only ever moves on to a newer token: an
  // older one coming back would be a stale file put in place.
  for (size_t i = 1; i < reader.changes().size(); ++i) {
    const std::string& before = reader.changes()[i - 1];
    const std::string& after = reader.changes()[i];
    if (issued.count(before) && issued.count(after)) {
      EXPECT_LT(issued[before], issued[after]) << "went back from " << before << " to " << after;
    }
  }

  std::string token = ReadFileOrEmpty(tokenPath);
  EXPECT_TRUE(issued.count(token)) << token;
  struct stat st {};
  ASSERT_EQ(lstat(tokenPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A leftover holds at most its cycle's token: nothing, or a part of one.
  int leftovers = 0;
  for (const std::string& name : Entries(out.path())) {
    if (name == "token") continue;
    ASSERT_TRUE(IsTemporaryName(name)) << "unexpected entry " << name;
    ++leftovers;
    std::string content = ReadFileOrEmpty(out.Join(name));
    bool partOfIssued = content.empty();
    for (const auto& [t, n] : issued) {
      partOfIssued = partOfIssued || t.compare(0, content.size(), content) == 0;
    }
    EXPECT_TRUE(partOfIssued) << name << " holds " << content;
  }

  std::printf(
      "crash safety: %d kills, %zu tokens issued, %zu distinct tokens read, %ld reads, "
      "%d leftovers\n",
      kills, issued.size(), reader.seen().size(), reader.reads(), leftovers);
}

}  // namespace
}  // namespace tokenkeeper::testing
