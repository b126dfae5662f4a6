#include "assertion/pem_block.h"

#include <optional>
#include <vector>

#include "assertion/base64.h"

namespace tokenkeeper {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The lines of `data` without their line feeds and trailing blanks.
std::vector<std::string_view> splitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return lines;
}

// The label of a BEGIN line, or nullopt if `line` is not one (an ordinary
// answer: the search goes on with the next line).
std::optional<std::string_view> beginLabel(std::string_view line) {
  if (!line.starts_with(kBegin)) return std::nullopt;
  line.remove_prefix(kBegin.size());
  if (!line.ends_with(kDashes)) return std::nullopt;
  line.remove_suffix(kDashes.size());
  return line;
}

// The content of the block whose BEGIN line is lines[begin], or nullopt if
// that block is not complete (an ordinary answer: the search goes on after
// its BEGIN line).
std::optional<SecretBytes> readBlock(const std::vector<std::string_view>& lines, size_t begin,
                                     std::string_view label) {
  size_t i = begin + 1;
  bool headers = false;
  while (i < lines.size() && !lines[i].starts_with(kDashes) &&
         (lines[i].find(':') != std::string_view::npos ||
          (headers && !lines[i].empty() && isBlank(lines[i][0])))) {
    headers = true;
    ++i;
  }
  // Room for the whole body at once, so that it never moves as it grows.
  size_t room = 0;
  for (size_t j = i; j < lines.size() && !lines[j].starts_with(kDashes); ++j) {
    room += lines[j].size();
  }
  SecretBytes body;
  body.reserve(room);
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with(kEnd)) {
      line.remove_prefix(kEnd.size());
      if (line.size() != label.size() + kDashes.size() || !line.starts_with(label) ||
          !line.ends_with(kDashes)) {
        return std::nullopt;
      }
      Result<SecretBytes> content = decodeBase64(body);
      if (!content.ok()) return std::nullopt;
      return std::move(content).value();
    }
    if (line.starts_with(kBegin)) return std::nullopt;
    for (char c : line) {
      if (!isBlank(c)) body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<SecretBytes> firstPEMBlock(std::string_view data) {
  std::vector<std::string_view> lines = splitLines(data);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string_view> label = beginLabel(lines[i]);
    if (!label) continue;
    if (std::optional<SecretBytes> content = readBlock(lines, i, *label)) {
      return std::move(*content);
    }
  }
  return Error("the key file is not PEM");
}

}  // namespace tokenkeeper
