#include "assertion/json_writer.h"

#include <algorithm>

#include "common/hex.h"
#include "common/utf8.h"

namespace tokenkeeper {

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    size_t n = utf8SequenceLength(s, i);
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
            appendHexByte(out, b, HexLetters::kLower);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
}

Result<std::string> writeJSONObject(const JSONObject& v) {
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
    appendJSONString(out, sorted[i]->name);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&sorted[i]->value)) {
      appendJSONString(out, *s);
    } else {
      out.append(std::to_string(std::get<int64_t>(sorted[i]->value)));
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace tokenkeeper
