// Fuzz target: the command-line parser and the usage text. The input is split
// on NUL bytes into argv: the first piece is the program name, the rest its
// arguments. The parsed values are then shown as defaults, as values from the
// environment would be, which runs the quoting and the URL redaction on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/config.h"
#include "main/settings.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (;;) {
    size_t nul = input.find('\0');
    pieces.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  std::string program = pieces.front();
  std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  tokenkeeper::config c;
  std::vector<tokenkeeper::Flag> flags = tokenkeeper::MakeFlags(c);
  tokenkeeper::ParseOutcome outcome = tokenkeeper::ParseFlags(args, flags);
  if (outcome.kind == tokenkeeper::ParseOutcome::kError) {
    FUZZ_CHECK(!outcome.message.empty());
  }
  std::string usage = tokenkeeper::UsageText(program, flags);
  FUZZ_CHECK(usage.starts_with("Usage of " + program + ":\n"));

  for (tokenkeeper::Flag& f : flags) f.defaultValue = *f.field;
  usage = tokenkeeper::UsageText(program, flags);
  FUZZ_CHECK(usage.ends_with("\n"));

  for (const std::string& piece : pieces) {
    std::string quoted = tokenkeeper::Quote(piece);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    FUZZ_CHECK(tokenkeeper::fuzz::IsValidUTF8(quoted));
    for (char ch : quoted) FUZZ_CHECK(static_cast<uint8_t>(ch) >= 0x20 && ch != 0x7F);
  }
  return 0;
}
