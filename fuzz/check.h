// FUZZ_CHECK stops the process with a message when a property of the code
// under test fails, so that libFuzzer (or the replay driver) reports the input.
// A macro only to show the failing expression and line.
#ifndef TOKENKEEPER_FUZZ_CHECK_H_
#define TOKENKEEPER_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // TOKENKEEPER_FUZZ_CHECK_H_
