#include "main/journal_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace tokenkeeper {
namespace {

TEST(JournalStreamTest, OnlyTheExactDeviceAndInodeMatch) {
  struct Case {
    std::string value;
    bool names;
  } cases[] = {
      {"64769:1234567", true},
      {"18446744073709551615:1234567", false},
      {"64769:1234568", false},
      {"64768:1234567", false},
      {"", false},
      {"64769", false},
      {"64769:", false},
      {":1234567", false},
      {"64769:1234567x", false},
      {"64769:1234567:1", false},
      {" 64769:1234567", false},
      {"+64769:1234567", false},
      {"-64769:1234567", false},
      {"0x fd01:1234567", false},
      {"184467440737095516150:1234567", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(journalStreamNames(c.value, 64769, 1234567), c.names) << c.value;
  }
  EXPECT_TRUE(journalStreamNames("18446744073709551615:0", UINT64_MAX, 0));
}

}  // namespace
}  // namespace tokenkeeper
