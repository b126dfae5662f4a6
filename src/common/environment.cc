#include "common/environment.h"

#include <cstdlib>

namespace tokenkeeper {

std::string environmentValue(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace tokenkeeper
