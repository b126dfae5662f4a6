#include "main/settings.h"

#include <locale.h>

#include <algorithm>
#include <cwctype>

#include "common/environment.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "http/redact_url.h"

namespace tokenkeeper::settings {

namespace {

// The usage text shows a default as printable when it is a letter, mark,
// number, punctuation mark or symbol of Unicode, or the ASCII space, so that
// nothing an operator cannot see (a no-break space, a direction mark) hides
// in it. glibc's iswprint also counts the other spaces and separators, the
// format characters and the private-use characters as printable; these are
// their ranges, which quote() escapes all the same.
bool isEscapedAnyway(char32_t r) {
  static constexpr char32_t kRanges[][2] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [r](const char32_t* range) { return r >= range[0] && r <= range[1]; });
}

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == nullptr || isEscapedAnyway(r)) return false;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  out.append(prefix);
  appendHexDigits(out, value, digits);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t len = decodeUTF8(text, i, &r);
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    std::string_view raw = text.substr(i, len);
    i += len;
    switch (r) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (isPrintable(r)) {
      out.append(raw);
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, "\\x", r, 2);
    } else if (r < 0x10000) {
      appendHex(out, "\\u", r, 4);
    } else {
      appendHex(out, "\\U", r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::vector<Flag> makeFlags(config& c) {
  struct Setting {
    const char* name;
    const char* envKey;
    const char* fallback;
    const char* usage;
    std::string* field;
  };
  const Setting settings[] = {
      {"token-url", "TOKEN_URL", "", "ZITADEL token endpoint", &c.tokenURL},
      {"issuer", "ISSUER", "", "ZITADEL issuer, the assertion audience", &c.issuer},
      {"user-id", "USER_ID", "", "machine user id", &c.userID},
      {"key-id", "KEY_ID", "", "machine key id", &c.keyID},
      {"key-file", "KEY_FILE", "", "PEM private key, re-read on every mint", &c.keyPath},
      {"scope", "SCOPE", "openid", "requested scopes", &c.scope},
      {"out", "OUT", "", "file the vendor image reads", &c.outPath},
  };
  std::vector<Flag> flags;
  for (const Setting& s : settings) {
    *s.field = environmentValue(s.envKey, s.fallback);
    flags.push_back(Flag{s.name, s.usage, *s.field, s.field});
  }
  return flags;
}

std::string usageText(std::string_view program, const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags.size());
  for (const Flag& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  for (const Flag* f : sorted) {
    out.append("  -").append(f->name).append(" string\n    \t").append(f->usage);
    if (!f->defaultValue.empty()) {
      // The token URL may carry a password; it is never shown.
      std::string shown = f->name == "token-url" ? redactURL(f->defaultValue) : f->defaultValue;
      out.append(" (default ").append(quote(shown)).append(")");
    }
    out.push_back('\n');
  }
  return out;
}

Result<CommandLine> parseFlags(const std::vector<std::string>& args, std::vector<Flag>& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-')
      return CommandLine::kRun;  // empty, plain word or lone hyphen
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (hyphens == 2 && arg.size() == 2) return CommandLine::kRun;  // "--"
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: %s", {arg});
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it =
        std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags.end()) {
      if (name == "help" || name == "h") return CommandLine::kHelp;
      return Error("flag provided but not defined: -%s", {name});
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -%s", {name});
      value = args[++i];
    }
    *it->field = value;
  }
  return CommandLine::kRun;
}

bool hasRequiredSettings(const config& c) {
  return !c.tokenURL.empty() && !c.issuer.empty() && !c.userID.empty() && !c.keyPath.empty() &&
         !c.outPath.empty();
}

}  // namespace tokenkeeper::settings
