// environmentValue reads one environment variable the way the program reads
// them all: an empty value counts as unset, so that a unit file's or a
// manifest's `NAME=` means the same as no NAME at all.
//
// Thread safety: reads the process's environment, which nothing changes
// after start-up but the tests.
#ifndef TOKENKEEPER_COMMON_ENVIRONMENT_H_
#define TOKENKEEPER_COMMON_ENVIRONMENT_H_

#include <string>
#include <string_view>

namespace tokenkeeper {

// The value of `name` if it is set and not empty, otherwise `fallback`.
std::string environmentValue(const char* name, std::string_view fallback = "");

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_ENVIRONMENT_H_
