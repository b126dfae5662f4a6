#include "main/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "common/environment.h"

namespace tokenkeeper {
namespace {

// Reads the whole of `text` as a decimal number; "no" for anything else.
bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool journalStreamNames(std::string_view value, uint64_t device, uint64_t inode) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t namedDevice = 0;
  uint64_t namedInode = 0;
  return parseDecimal(value.substr(0, colon), namedDevice) &&
         parseDecimal(value.substr(colon + 1), namedInode) && namedDevice == device &&
         namedInode == inode;
}

bool standardErrorIsJournal() {
  std::string value = environmentValue("JOURNAL_STREAM");
  if (value.empty()) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return journalStreamNames(value, st.st_dev, st.st_ino);
}

}  // namespace tokenkeeper
