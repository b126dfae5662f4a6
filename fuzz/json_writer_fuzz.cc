// Fuzz target: the JSON string writer. Its output must be a JSON string that a
// JSON reader decodes back to the input with each invalid UTF-8 byte replaced
// by U+FFFD, and it must hold none of the characters the writer promises to
// escape.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "assertion/json_writer.h"
#include "check.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tokenkeeper::fuzz::isValidUTF8;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string out = "x";  // the writer appends; what is there stays
  tokenkeeper::appendJSONString(out, input);
  FUZZ_CHECK(out.size() >= 3 && out[0] == 'x');
  std::string_view text = std::string_view(out).substr(1);

  FUZZ_CHECK(isValidUTF8(text));
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    FUZZ_CHECK(b >= 0x20 && b != '<' && b != '>' && b != '&');
    FUZZ_CHECK(!text.substr(i).starts_with("\xE2\x80\xA8") &&
               !text.substr(i).starts_with("\xE2\x80\xA9"));
  }

  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(parsed.get_ref<const std::string&>() == tokenkeeper::fuzz::replaceInvalidUTF8(input));

  // The same text as a member name and value of a one-member object.
  std::string s(input);
  tokenkeeper::Result<std::string> object = tokenkeeper::writeJSONObject({{s, s}});
  FUZZ_CHECK(object.ok());
  FUZZ_CHECK(object.value() == "{" + std::string(text) + ":" + std::string(text) + "}");
  return 0;
}
