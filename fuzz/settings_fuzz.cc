// Fuzz target: the command-line parser and the usage text. The input is split
// on NUL bytes into argv: the first piece is the program name, the rest its
// arguments. Each argument vector is parsed under three environments (none
// of the seven variables set, all set but empty, all set to values of their
// own) and judged by the command-line rules, read here afresh:
//  - the outcome (help, one of the three error messages, or success) and
//    every field are what a left-to-right reading of the rules gives: the
//    last value given for a flag wins, and nothing counts after "--", an
//    empty argument, a lone hyphen or a plain word;
//  - a successful parse's record, written back as flags in any of the four
//    spellings (-name=value, --name=value, -name value, --name value) after
//    stale values for every flag, parses to the same record, whatever the
//    values hold (hyphens, equals signs, nothing);
//  - the usage text lists the seven flags in byte order with their own
//    usage texts and a default clause exactly where the default is not
//    empty; and quoting always yields printable UTF-8 in double quotes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "exchange/config.h"
#include "main/settings.h"
#include "utf8.h"

namespace {

using tokenkeeper::config;
using tokenkeeper::Result;
using tokenkeeper::settings::CommandLine;
using tokenkeeper::settings::Flag;

// A parse's outcome as one value, so that two readings can be compared.
enum class Outcome { kRun, kHelp, kError };

struct Setting {
  const char* name;
  const char* envKey;
  const char* fallback;
  const char* usage;
  std::string config::*field;
};

// In byte order of the names, the order of the usage text.
const Setting kSettings[] = {
    {"issuer", "ISSUER", "", "ZITADEL issuer, the assertion audience", &config::issuer},
    {"key-file", "KEY_FILE", "", "PEM private key, re-read on every mint", &config::keyPath},
    {"key-id", "KEY_ID", "", "machine key id", &config::keyID},
    {"out", "OUT", "", "file the vendor image reads", &config::outPath},
    {"scope", "SCOPE", "openid", "requested scopes", &config::scope},
    {"token-url", "TOKEN_URL", "", "ZITADEL token endpoint", &config::tokenURL},
    {"user-id", "USER_ID", "", "machine user id", &config::userID},
};

enum class Environment { kUnset, kEmpty, kSet };

void setEnvironment(Environment e) {
  for (const Setting& s : kSettings) {
    if (e == Environment::kUnset) {
      unsetenv(s.envKey);
    } else {
      // A value that looks like a flag, to tell it from any the parser makes.
      std::string value = e == Environment::kEmpty ? "" : std::string("-env-") + s.name + "=x";
      setenv(s.envKey, value.c_str(), 1);
    }
  }
}

// What the field holds before parsing in environment `e`.
std::string environmentValue(const Setting& s, Environment e) {
  return e == Environment::kSet ? std::string("-env-") + s.name + "=x" : s.fallback;
}

const Setting* findSetting(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

struct Expected {
  Outcome kind = Outcome::kRun;
  std::string message;
  config values;
};

// The command-line rules, one argument at a time.
Expected readArguments(const std::vector<std::string>& args, Environment e) {
  Expected x;
  for (const Setting& s : kSettings) x.values.*s.field = environmentValue(s, e);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--" || arg.empty() || arg == "-" || arg.front() != '-') return x;
    std::string_view body = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (body.starts_with("-") || body.starts_with("=")) {
      return {Outcome::kError, "bad flag syntax: " + std::string(arg), {}};
    }
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Setting* s = findSetting(name);
    if (s == nullptr) {
      if (name == "h" || name == "help") return {Outcome::kHelp, "", {}};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name), {}};
    }
    if (eq != std::string_view::npos) {
      x.values.*s->field = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      x.values.*s->field = args[++i];
    } else {
      return {Outcome::kError, "flag needs an argument: -" + std::string(name), {}};
    }
  }
  return x;
}

struct Parsed {
  struct {
    Outcome kind = Outcome::kRun;
    std::string message;
  } outcome;
  config values;
  std::vector<Flag> flags;
};

Parsed parse(const std::vector<std::string>& args, Environment e) {
  setEnvironment(e);
  Parsed p;
  p.flags = tokenkeeper::settings::makeFlags(p.values);
  Result<CommandLine> r = tokenkeeper::settings::parseFlags(args, p.flags);
  if (!r.ok()) {
    p.outcome = {Outcome::kError, r.error().text()};
  } else if (r.value() == CommandLine::kHelp) {
    p.outcome.kind = Outcome::kHelp;
  }
  return p;
}

bool sameValues(const config& a, const config& b) {
  for (const Setting& s : kSettings) {
    if (a.*s.field != b.*s.field) return false;
  }
  return true;
}

// `values` as arguments: a stale value for every flag first, then each
// field in the spelling that `choice` picks for it.
std::vector<std::string> asArguments(const config& values, uint32_t choice) {
  std::vector<std::string> args;
  for (const Setting& s : kSettings) args.push_back("--" + std::string(s.name) + "=stale");
  for (const Setting& s : kSettings) {
    const std::string& value = values.*s.field;
    std::string flag = (choice & 1) != 0 ? "--" : "-";
    flag += s.name;
    if ((choice & 2) != 0) {
      args.push_back(flag);
      args.push_back(value);
    } else {
      flag += '=';
      flag += value;
      args.push_back(flag);
    }
    choice >>= 2;
  }
  return args;
}

void checkUsage(const std::string& program, const std::vector<Flag>& flags) {
  std::string usage = tokenkeeper::settings::usageText(program, flags);
  const std::string head = "Usage of " + program + ":\n";
  FUZZ_CHECK(usage.starts_with(head));
  std::string_view rest = std::string_view(usage).substr(head.size());
  for (const Setting& s : kSettings) {
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == s.name) flag = &f;
    }
    FUZZ_CHECK(flag != nullptr);
    std::string first = "  -" + std::string(s.name) + " string\n";
    FUZZ_CHECK(rest.starts_with(first));
    rest.remove_prefix(first.size());
    std::string second = "    \t" + std::string(s.usage);
    FUZZ_CHECK(rest.starts_with(second));
    rest.remove_prefix(second.size());
    // Quoting leaves no line feed in the default.
    size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view clause = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (flag->defaultValue.empty()) {
      FUZZ_CHECK(clause.empty());
    } else {
      FUZZ_CHECK(clause.starts_with(" (default \"") && clause.ends_with("\")"));
    }
  }
  FUZZ_CHECK(rest.empty());
}

void checkQuote(const std::string& text) {
  std::string quoted = tokenkeeper::settings::quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(tokenkeeper::fuzz::isValidUTF8(quoted));
  for (char ch : quoted) FUZZ_CHECK(static_cast<uint8_t>(ch) >= 0x20 && ch != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (;;) {
    size_t nul = input.find('\0');
    pieces.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  const std::string program = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());
  uint32_t spelling = 0;
  for (uint8_t byte : std::string_view(reinterpret_cast<const char*>(data), size)) {
    spelling = spelling * 31 + byte;
  }

  for (Environment e : {Environment::kUnset, Environment::kEmpty, Environment::kSet}) {
    Parsed got = parse(args, e);
    Expected want = readArguments(args, e);
    FUZZ_CHECK(got.outcome.kind == want.kind);
    FUZZ_CHECK(got.outcome.message == want.message);
    if (want.kind == Outcome::kRun) FUZZ_CHECK(sameValues(got.values, want.values));
    // The defaults are the environment's, whatever the command line says.
    for (const Flag& f : got.flags) {
      const Setting* s = findSetting(f.name);
      FUZZ_CHECK(s != nullptr && f.defaultValue == environmentValue(*s, e));
    }
    checkUsage(program, got.flags);

    if (want.kind == Outcome::kRun) {
      Parsed again = parse(asArguments(got.values, spelling), Environment::kSet);
      FUZZ_CHECK(again.outcome.kind == Outcome::kRun);
      FUZZ_CHECK(sameValues(again.values, got.values));

      // The parsed values shown as defaults, as values from the environment
      // would be, which runs the quoting and the URL redaction on them.
      for (Flag& f : got.flags) f.defaultValue = *f.field;
      checkUsage(program, got.flags);
    }
  }

  for (const std::string& piece : pieces) checkQuote(piece);
  return 0;
}
