// End-to-end: the token file survives a service that is killed at any
// moment of its publication. The real binary is started and killed with
// SIGKILL hundreds of times, each kill aimed, by watching the token's
// directory, at the short stretch between the creation of the temporary
// file and its rename over the token file, while a reader opens and reads
// the token file in a tight loop. After the first publication the reader
// must always find a whole token that the stand-in issued, and the
// directory must hold nothing but the token file and hidden temporary
// leftovers of killed cycles.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service.h"

namespace tokenkeeper::testing {
namespace {

constexpr int kKills = 250;
// Publications watched, not killed, to learn how long the temporary file
// stays open on this machine.
constexpr int kCalibrationRuns = 20;
// Each wait for a publication; only a hung service or stand-in reaches it.
constexpr auto kPublicationTimeout = std::chrono::seconds(20);
// A service slowed down many times over (by sanitizers, say) stops there,
// with fewer kills, before the test's own time limit.
constexpr auto kRunTimeout = std::chrono::seconds(90);

// Reads the token file over and over, counting what it finds.
class Reader {
 public:
  explicit Reader(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Reader() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  pthread_t nativeHandle() { return thread_.native_handle(); }
  long reads() const { return reads_; }
  // Each read that found no file, an empty one or failed, with its reason.
  const std::map<std::string, long>& faults() const { return faults_; }
  // Every distinct content seen, with how often.
  const std::map<std::string, long>& seen() const { return seen_; }
  // The contents in the order first read, each change once.
  const std::vector<std::string>& changes() const { return changes_; }

 private:
  void run() {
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

// Watches one directory for the events in a mask (inotify), each with the
// moment this process read it.
class DirectoryWatch {
 public:
  struct Event {
    uint32_t mask = 0;
    std::string name;
    std::chrono::steady_clock::time_point seen;
  };
  // How to wait: asleep in poll(2), or in a busy loop of reads, which learns
  // of an event within microseconds where waking a sleeper can take longer
  // than the event's whole cause.
  enum class Wait { kSleep, kSpin };

  DirectoryWatch(const std::string& dir, uint32_t mask)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
      ADD_FAILURE() << "inotify on " << dir << ": " << std::strerror(errno);
    }
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Forgets every event so far, queued or read.
  void clear() {
    pending_.clear();
    alignas(inotify_event) char buf[4096];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }

  // The next event with a bit of `mask`, skipping others; nullopt once
  // `timeout` has passed without one.
  std::optional<Event> next(uint32_t mask, std::chrono::milliseconds timeout,
                            Wait wait = Wait::kSleep) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!pending_.empty()) {
        Event e = std::move(pending_.front());
        pending_.erase(pending_.begin());
        if ((e.mask & mask) != 0) return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      if (wait == Wait::kSleep) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()) + 1);
      }
      readEvents();
    }
  }

 private:
  void readEvents() {
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    auto now = std::chrono::steady_clock::now();
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      pending_.push_back({e->mask, e->len > 0 ? std::string(e->name) : "", now});
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }

  int fd_;
  std::vector<Event> pending_;
};

// Keeps the calling thread on the CPU it runs on and moves what it is
// given off that CPU, so that a busy wait here never takes turns with the
// process it waits for. Does nothing where only one CPU is allowed. The
// calling thread's CPUs are restored on destruction.
class CPUSplit {
 public:
  CPUSplit() {
    if (sched_getaffinity(0, sizeof original_, &original_) != 0) return;
    int here = sched_getcpu();
    if (here < 0) return;
    others_ = original_;
    CPU_CLR(here, &others_);
    if (CPU_COUNT(&others_) == 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    split_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~CPUSplit() {
    if (split_) sched_setaffinity(0, sizeof original_, &original_);
  }
  CPUSplit(const CPUSplit&) = delete;
  CPUSplit& operator=(const CPUSplit&) = delete;

  void moveAway(pid_t process) const {
    if (split_) sched_setaffinity(process, sizeof others_, &others_);
  }
  void moveAway(pthread_t thread) const {
    if (split_) pthread_setaffinity_np(thread, sizeof others_, &others_);
  }

 private:
  cpu_set_t original_{};
  cpu_set_t others_{};
  bool split_ = false;
};

std::vector<std::string> entries(const std::string& dir) {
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

bool isTemporaryName(const std::string& name) {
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
  const std::string tokenPath = out.join("token");
  Service s(idp);
  s.env["OUT"] = tokenPath;

  // The first publication, before anyone reads.
  ASSERT_TRUE(s.startAndWaitForLines(1)) << s.stderrText();
  s.stop();
  ASSERT_FALSE(readFileOrEmpty(tokenPath).empty()) << s.stderrText();

  // The key in a directory of its own: its read, a few milliseconds before
  // the publication, tells when to start watching closely.
  TempDir keyDir;
  writeFileOrDie(keyDir.join("key.pem"), TestKeys::first().privatePEM());
  s.env["KEY_FILE"] = keyDir.join("key.pem");
  DirectoryWatch keyRead(keyDir.path(), IN_CLOSE_NOWRITE);
  DirectoryWatch watch(out.path(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM);

  Reader reader(tokenPath);
  CPUSplit cpus;
  cpus.moveAway(reader.nativeHandle());
  int endedByThemselves = 0;
  std::string lastEnding;
  // Starts the service and waits for its publication to begin: the first
  // file created or written in the directory. nullopt if the service ended
  // first or hung.
  auto startAndWaitForPublication = [&]() -> std::optional<DirectoryWatch::Event> {
    keyRead.clear();
    watch.clear();
    if (!s.startAndWaitForLines(0)) return std::nullopt;
    cpus.moveAway(s.pid());
    bool keyWasRead = false;
    auto deadline = std::chrono::steady_clock::now() + kPublicationTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      constexpr auto kSlice = std::chrono::milliseconds(20);
      if (!keyWasRead) {
        keyWasRead = keyRead.next(IN_CLOSE_NOWRITE, kSlice).has_value();
      } else if (auto e = watch.next(IN_CREATE | IN_MODIFY, kSlice, DirectoryWatch::Wait::kSpin)) {
        return e;
      }
      ProcessResult ended;
      if (s.waitForExit(std::chrono::milliseconds(0), &ended)) {
        ++endedByThemselves;
        lastEnding = s.stderrText();
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "no publication within " << kPublicationTimeout.count()
                  << " s: " << s.stderrText();
    return std::nullopt;
  };

  // How long the file stays open after this process learns of its
  // creation; the rename follows within microseconds.
  bool stopped = false;  // the service ended by itself or hung
  std::vector<std::chrono::nanoseconds> openFor;
  for (int i = 0; i < kCalibrationRuns && !stopped; ++i) {
    auto created = startAndWaitForPublication();
    stopped = !created;
    // Each run is left to finish its rename, so that it leaves nothing
    // behind.
    bool closed = false, renamed = false;
    while (created && !(closed && renamed)) {
      auto e = watch.next(IN_CLOSE_WRITE | IN_MOVED_FROM, kPublicationTimeout,
                          DirectoryWatch::Wait::kSpin);
      if (!e) break;
      if ((e->mask & IN_CLOSE_WRITE) != 0 && !closed) openFor.push_back(e->seen - created->seen);
      closed = closed || (e->mask & IN_CLOSE_WRITE) != 0;
      renamed = renamed || (e->mask & IN_MOVED_FROM) != 0;
    }
    s.stop();
  }
  std::sort(openFor.begin(), openFor.end());
  const std::chrono::nanoseconds window =
      openFor.empty() ? std::chrono::nanoseconds(0) : openFor[openFor.size() / 2];

  // The kills are spread evenly over that time, each timed by a busy loop:
  // a sleep this short overshoots by far.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int64_t> delay(0, window.count());
  int kills = 0, inWindow = 0;
  auto runStart = std::chrono::steady_clock::now();
  bool outOfTime = false;
  while (!stopped && kills < kKills) {
    if (std::chrono::steady_clock::now() - runStart > kRunTimeout) {
      outOfTime = true;
      break;
    }
    auto created = startAndWaitForPublication();
    if (!created) {  // ended by itself (checked below) or hung (reported)
      s.stop();
      break;
    }
    auto killAt = created->seen + std::chrono::nanoseconds(delay(random));
    while (std::chrono::steady_clock::now() < killAt) {
    }
    s.stop();
    ++kills;
    // Killed before the rename: the temporary file is left behind.
    struct stat st {};
    if (created->name != "token" && lstat(out.join(created->name).c_str(), &st) == 0) ++inWindow;
  }
  const auto runTime = std::chrono::steady_clock::now() - runStart;
  reader.stop();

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

  std::string token = readFileOrEmpty(tokenPath);
  EXPECT_TRUE(issued.count(token)) << token;
  struct stat st {};
  ASSERT_EQ(lstat(tokenPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A leftover holds at most its cycle's token: nothing, or a part of one.
  int leftovers = 0;
  for (const std::string& name : entries(out.path())) {
    if (name == "token") continue;
    ASSERT_TRUE(isTemporaryName(name)) << "unexpected entry " << name;
    ++leftovers;
    std::string content = readFileOrEmpty(out.join(name));
    bool partOfIssued = content.empty();
    for (const auto& [t, n] : issued) {
      partOfIssued = partOfIssued || t.compare(0, content.size(), content) == 0;
    }
    EXPECT_TRUE(partOfIssued) << name << " holds " << content;
  }

  // How well the kills were aimed, for the record: no bound on it would
  // hold on a machine under any load.
  RecordProperty("kills", kills);
  RecordProperty("killsBeforeRename", inWindow);
  std::printf(
      "crash safety: %d kills in %.1f s%s, %d (%.0f%%) before the rename, spread over "
      "%.1f us after the creation was seen; %zu tokens issued, %zu distinct tokens read, "
      "%ld reads, %d leftovers\n",
      kills, std::chrono::duration<double>(runTime).count(),
      outOfTime ? " (stopped at the time limit)" : "", inWindow,
      kills > 0 ? 100.0 * inWindow / kills : 0.0,
      std::chrono::duration<double, std::micro>(window).count(), issued.size(),
      reader.seen().size(), reader.reads(), leftovers);
}

}  // namespace
}  // namespace tokenkeeper::testing
