#include "exchange/form.h"

#include <algorithm>

#include "common/hex.h"

namespace tokenkeeper {
namespace {

void appendEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      appendHexByte(out, c, HexLetters::kUpper);
    }
  }
}

}  // namespace

std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    appendEscaped(out, name);
    out.push_back('=');
    appendEscaped(out, value);
  }
  return out;
}

}  // namespace tokenkeeper
