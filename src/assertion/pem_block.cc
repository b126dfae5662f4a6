#include "assertion/pem_block.h"

#include <cstdint>
#include <vector>

namespace tokenkeeper {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The lines of `data` without their line feeds and trailing blanks.
std::vector<std::string_view> SplitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return lines;
}

// The label of a BEGIN line, or nullopt if `line` is not one.
std::optional<std::string_view> BeginLabel(std::string_view line) {
  if (!line.starts_with(kBegin)) return std::nullopt;
  line.remove_prefix(kBegin.size());
  if (!line.ends_with(kDashes)) return std::nullopt;
  line.remove_suffix(kDashes.size());
  return line;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nullopt for anything else.
std::optional<SecretBytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  SecretBytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    size_t last = i + 4 == text.size() ? 4 - pad : 4;
    for (size_t k = 0; k < 4; ++k) {
      int d = k < last ? Base64Value(text[i + k]) : 0;
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (last > 2) out.push_back(static_cast<char>(v >> 8));
    if (last > 3) out.push_back(static_cast<char>(v));
  }
  return out;
}

// The content of the block whose BEGIN line is lines[begin], or nullopt if
// that block is not complete.
std::optional<SecretBytes> ReadBlock(const std::vector<std::string_view>& lines, size_t begin,
                                     std::string_view label) {
  size_t i = begin + 1;
  bool headers = false;
  while (i < lines.size() && !lines[i].starts_with(kDashes) &&
         (lines[i].find(':') != std::string_view::npos ||
          (headers && !lines[i].empty() && IsBlank(lines[i][0])))) {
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
      return DecodeBase64(body);
    }
    if (line.starts_with(kBegin)) return std::nullopt;
    for (char c : line) {
      if (!IsBlank(c)) body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SecretBytes> FirstPEMBlock(std::string_view data) {
  std::vector<std::string_view> lines = SplitLines(data);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string_view> label = BeginLabel(lines[i]);
    if (!label) continue;
    if (std::optional<SecretBytes> content = ReadBlock(lines, i, *label)) return content;
  }
  return std::nullopt;
}

}  // namespace tokenkeeper
