#include "assertion/pem_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tokenkeeper {
namespace {

// "QUJD" is "ABC", "REVG" is "DEF".
TEST(PEMBlockTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----\n", "ABC"},
      {"any label", "-----BEGIN WHATEVER 1-----\nQUJD\n-----END WHATEVER 1-----", "ABC"},
      {"text before",
       "Bag Attributes\n  friendlyName: x\nnot -----BEGIN X-----\n-----BEGIN K-----\nQUJD\n"
       "-----END K-----\n",
       "ABC"},
      {"first of two",
       "-----BEGIN A-----\nQUJD\n-----END A-----\n-----BEGIN B-----\nREVG\n-----END B-----\n",
       "ABC"},
      {"junk after", "-----BEGIN A-----\nQUJD\n-----END A-----\n\x01\xff garbage", "ABC"},
      {"crlf and trailing blanks", "-----BEGIN A-----  \r\nQU\r\n JD \r\n-----END A-----\r\n",
       "ABC"},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,\n 00FF\n\nQUJD\n-----END "
       "A-----\n",
       "ABC"},
      {"several body lines", "-----BEGIN A-----\nQUJD\n\nREVG\n-----END A-----\n", "ABCDEF"},
      {"padding", "-----BEGIN A-----\nQUI=\n-----END A-----\n", "AB"},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", ""},
      {"unfinished first block is passed over",
       "-----BEGIN A-----\nQUJD\n-----BEGIN B-----\nREVG\n-----END B-----\n", "DEF"},
      {"bad base64 is passed over",
       "-----BEGIN A-----\nQU*D\n-----END A-----\n-----BEGIN B-----\nREVG\n-----END B-----\n",
       "DEF"},
      {"empty", "", std::nullopt},
      {"no block", "just some text\n", std::nullopt},
      {"begin without end", "-----BEGIN A-----\nQUJD\n", std::nullopt},
      {"end label differs", "-----BEGIN A-----\nQUJD\n-----END B-----\n", std::nullopt},
      {"begin not at line start", " -----BEGIN A-----\nQUJD\n-----END A-----\n", std::nullopt},
      {"missing padding", "-----BEGIN A-----\nQUI\n-----END A-----\n", std::nullopt},
      {"padding inside", "-----BEGIN A-----\nQU==QUJD\n-----END A-----\n", std::nullopt},
      {"url alphabet", "-----BEGIN A-----\n-_-_\n-----END A-----\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<SecretBytes> content = firstPEMBlock(c.in);
    EXPECT_EQ(content.ok(), c.content.has_value()) << c.name;
    if (content.ok() && c.content) {
      EXPECT_EQ(std::string_view(content.value()), *c.content) << c.name;
    }
    if (!content.ok()) {
      EXPECT_EQ(content.error().text(), "the key file is not PEM") << c.name;
    }
  }
}

}  // namespace
}  // namespace tokenkeeper
