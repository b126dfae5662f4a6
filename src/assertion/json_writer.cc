#include "assertion/json_writer.h"

#include <algorithm>

namespace tokenkeeper {
namespace {

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF) that starts at s[i], or 0.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  uint8_t b0 = at(i);
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return cont(i + 1) ? 2 : 0;
  if (b0 < 0xF0) {
    uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (n == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
      out.append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else if (n > 1) {
      out.append(s.substr(i, n));
    } else {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

Result<std::string> WriteJSONObject(const JSONObject& v) {
  std::vector<const JSONMember*> sorted;
  sorted.reserve(v.size());
  for (const JSONMember& m : v) sorted.push_back(&m);
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(sorted.begin(), sorted.end(),
            [](const JSONMember* a, const JSONMember* b) { return a->name < b->name; });
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) {
      if (sorted[i]->name == sorted[i - 1]->name) {
        return Error("duplicate JSON member %s", {sorted[i]->name});
      }
      out.push_back(',');
    }
    AppendJSONString(out, sorted[i]->name);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&sorted[i]->value)) {
      AppendJSONString(out, *s);
    } else {
      out.append(std::to_string(std::get<int64_t>(sorted[i]->value)));
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace tokenkeeper
