// Start-up: the environment lookup, the command-line parser and the usage
// text. Nothing here opens a file or the network; the only side effect is
// the single read of each environment variable in makeFlags.
//
// The command line, as operators' unit files and scripts write it: a flag
// has one or two hyphens and its value after "=" or as the next argument;
// the flags end at the first argument that is empty, a lone "-" or a word
// without a hyphen, or at "--", and the rest is ignored; "-h" and "-help"
// ask for the usage text. A bad command line gets one line that names what
// is wrong (parseFlags), and the usage text has one fixed layout
// (usageText), so that the manual page can show both as the
// program prints them. No flag library follows all of this, so the parser
// is written by hand.
//
// Thread safety: none needed; start-up runs once on the main thread.
#ifndef TOKENKEEPER_MAIN_SETTINGS_H_
#define TOKENKEEPER_MAIN_SETTINGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "exchange/config.h"

namespace tokenkeeper::settings {

// Go-style %q: the text in double quotes; printable characters kept; \a \b
// \f \n \r \t \v \\ \" escaped; invalid UTF-8 bytes as \xHH; other
// non-printable characters as \uHHHH (or \UHHHHHHHH beyond the BMP).
std::string quote(std::string_view text);

// One registered flag, bound to a field of config.
struct Flag {
  std::string name;
  std::string usage;
  std::string defaultValue;  // the field's content at registration
  std::string* field;
};

// The seven flags, in registration order, each field set from its
// environment variable (or fallback) and bound to `c`.
std::vector<Flag> makeFlags(config& c);

// The usage text for program name `program`, flags in byte order of names.
std::string usageText(std::string_view program, const std::vector<Flag>& flags);

// What a command line that parses asks for.
enum class CommandLine { kRun, kHelp };

// Applies the command-line rules to `args` (the arguments after the program
// name), writing each flag's value into its field. The error's text, without
// a line feed, is one of "bad flag syntax: %s", "flag provided but not
// defined: -%s" and "flag needs an argument: -%s".
Result<CommandLine> parseFlags(const std::vector<std::string>& args, std::vector<Flag>& flags);

// Whether the five required settings are all present.
bool hasRequiredSettings(const config& c);
inline constexpr std::string_view kRequiredMessage =
    "token-url, issuer, user-id, key-file and out are required";

}  // namespace tokenkeeper::settings

#endif  // TOKENKEEPER_MAIN_SETTINGS_H_
