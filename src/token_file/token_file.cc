#include "token_file/token_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/system_error_text.h"

namespace tokenkeeper {
namespace {

constexpr int kCreateAttempts = 10000;
constexpr mode_t kTokenFileMode = 0644;

// Closes the descriptor on every way out unless closed before.
class OpenFile {
 public:
  OpenFile(FileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
  }

 private:
  FileOps& ops_;
  int fd_;
};

// Removes the temporary file's path when it goes, if a path was set; the
// outcome is ignored.
class TemporaryFileRemoval {
 public:
  explicit TemporaryFileRemoval(FileOps& ops) : ops_(ops) {}
  ~TemporaryFileRemoval() {
    if (!path_.empty()) ops_.remove(path_);
  }
  TemporaryFileRemoval(const TemporaryFileRemoval&) = delete;
  TemporaryFileRemoval& operator=(const TemporaryFileRemoval&) = delete;

  void set(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

 private:
  FileOps& ops_;
  std::string path_;
};

// Stores every byte of `data` in the file `fd` opened at `path`, going on
// after short transfers and EINTR.
Status writeAll(FileOps& ops, int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    size_t written = 0;
    if (Status s = ops.write(fd, path, data.data(), data.size(), &written); !s.ok()) {
      if (s.error().errnum() == EINTR) continue;
      return s;
    }
    // A regular file never takes nothing without an error; stop rather
    // than spin if one does.
    if (written == 0) return systemError("write", path, EIO);
    data.remove_prefix(written);
  }
  return Status::success();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Renames `tmpPath` over `outPath`, unless what is there must not be
// replaced; the error is "rename <tmpPath> <outPath>: " and the reason.
// Only a regular file or a symbolic link is ever replaced, and never the
// key file under any of its names; a link to the key is replaced itself
// and leaves the key alone, unless it is the very name the key is read
// through. This looks before the rename and so cannot hold against someone
// who may change the directory in between: the token's directory must be
// writable by the service's user alone.
Status replaceOutPath(FileOps& ops, const std::string& tmpPath, const std::string& outPath,
                      const std::string& keyPath) {
  auto refused = [&](std::string_view reason) {
    return Error("rename %s %s: %s", {tmpPath, outPath, reason});
  };
  struct stat at;
  // When lstat finds nothing, the rename is tried and says what it finds.
  if (ops.statNoFollow(outPath, &at)) {
    // A directory is refused here, as lstat shows it (through a trailing
    // slash too), before any rename: the reason given is "file exists",
    // not rename(2)'s EISDIR or ENOTDIR.
    if (S_ISDIR(at.st_mode)) return systemError("rename", tmpPath + " " + outPath, EEXIST);
    struct stat key;
    if ((ops.statNoFollow(keyPath, &key) && sameFile(at, key)) ||
        (ops.stat(keyPath, &key) && sameFile(at, key))) {
      return refused("is the key file");
    }
    if (!S_ISREG(at.st_mode) && !S_ISLNK(at.st_mode)) return refused("not a regular file");
  }
  return ops.rename(tmpPath, outPath);
}

}  // namespace

std::string publicationDirectory(std::string_view outPath) {
  size_t slash = outPath.rfind('/');
  std::string_view text = slash == std::string_view::npos ? "" : outPath.substr(0, slash + 1);
  bool rooted = !text.empty() && text[0] == '/';

  std::vector<std::string_view> elements;
  size_t leadingDotDots = 0;  // ".." elements at the front of a relative path
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view element = text.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > leadingDotDots) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string dir = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) dir += '/';
    dir += elements[i];
  }
  return dir.empty() ? "." : dir;
}

Status publishToken(const std::string& outPath, std::string_view token,
                    const std::string& keyPath) {
  return publishToken(outPath, token, keyPath, systemFileOps());
}

Status publishToken(const std::string& outPath, std::string_view token, const std::string& keyPath,
                    FileOps& ops) {
  std::string dir = publicationDirectory(outPath);
  std::string prefix = dir + (dir.back() == '/' ? "" : "/") + ".token-";

  // Made before the file and the descriptor, so that it goes after them:
  // the file is closed first, then its temporary name removed.
  TemporaryFileRemoval removal(ops);
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    std::string candidate = prefix + std::to_string(ops.randomUint32());
    if (Status created = ops.createExclusive(candidate, &fd); !created.ok()) {
      if (created.error().errnum() == EEXIST) continue;
      return Error::wrap("cannot create a temporary file: %w", created.error());
    }
    // Moved, not copied: from the moment the file exists nothing that could
    // throw (run out of memory) runs before its removal is arranged.
    removal.set(std::move(candidate));
  }
  if (fd < 0) {
    return Error::wrap("cannot create a temporary file: %w",
                       Error("createtemp %s: file already exists", {prefix + "*"}));
  }
  OpenFile file(ops, fd);
  const std::string& tmpPath = removal.path();

  if (Status written = writeAll(ops, file.fd(), tmpPath, token); !written.ok()) {
    file.close();
    return Error::wrap("cannot write the token: %w", written.error());
  }
  // Through the descriptor, so that no path is followed: whoever may write
  // the directory could put a link to another file in place of the name.
  // The file is still hidden under its temporary name, so doing this
  // before the close shows nobody anything different.
  if (Status moded = ops.fchmod(file.fd(), tmpPath, kTokenFileMode); !moded.ok()) {
    file.close();
    return Error::wrap("cannot set the file mode: %w", moded.error());
  }
  file.close();  // what it reports changes nothing: the data went in with the writes

  if (Status replaced = replaceOutPath(ops, tmpPath, outPath, keyPath); !replaced.ok()) {
    return Error::wrap("cannot replace %s: %w", replaced.error(), {outPath});
  }
  return Status::success();
}

}  // namespace tokenkeeper
