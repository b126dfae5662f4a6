/*
 * Runs the gate for outside text over tables of bytes and the exact text expected back. Separate
 * tests cover its three steps, which are escaping, cutting at a bound, and hiding token values and
 * given secrets, and the last test sweeps generated bytes for properties instead of exact text.
 * Calls go through one helper whose defaults leave the bound out of play and name no secrets, so a
 * table sets only what it is about. Because the gate hides first and then cuts and escapes in one
 * pass, some rows show several steps at once.
 */
#include "common/outside_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/utf8.h"

namespace tokenkeeper {
namespace {

using namespace std::string_literals;

// Bytes, the bound they are shown within, and what is shown.
struct BoundCase {
  const char* name;
  std::string bytes;
  // Counted in bytes of the text after hiding and before escaping, so what is shown can be longer
  // than the bound.
  size_t bound;
  std::string want;
};

// Returns a copy, because text() refers into an OutsideText that is gone at the end of the
// statement. The default bound is larger than the rows that rely on it, so nothing there is cut.
std::string shown(std::string_view bytes, size_t bound = 4096, SecretTexts secrets = {}) {
  return outsideText(bytes, bound, secrets).text();
}

TEST(OutsideTextTest, EscapesWhatChangesHowALineReads) {
  struct Case {
    const char* name;
    // The input with a NUL needs the s suffix: built from a plain literal, the string would stop
    // at the NUL and lose the DEL after it. Raw literals in the expected text hold the backslashes
    // as they are shown.
    std::string bytes, want;
  } cases[] = {
      {"plain ASCII, tab and backslash stay", "a\tb\\n\"c'", "a\tb\\n\"c'"},
      {"line feed and carriage return", "a\r\nb", R"(a\r\nb)"},
      {"C0 controls and DEL", "\x1b[2J\0\x7f"s, R"(\x1b[2J\x00\x7f)"},
      {"well-formed UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
      {"lone continuation and high bytes", "\x80 \xbf \xff", R"(\x80 \xbf \xff)"},
      {"overlong forms", "\xc0\xaf \xe0\x80\xaf", R"(\xc0\xaf \xe0\x80\xaf)"},
      {"a surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"truncated sequences", "\xe2\x82 \xf0\x9f\x94", R"(\xe2\x82 \xf0\x9f\x94)"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\u0080\u0085\u009b\u009f)"},
      {"U+00A0 is no C1 control", "\xc2\xa0", "\xc2\xa0"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      {"bidirectional controls",
       "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
       R"(\u061c\u200e\u200f\u202a\u202e\u2066\u2069)"},
      {"neighbours of the bidirectional controls stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.bytes), c.want) << c.name;
    // Shown text is final: the log line escapes it again to the same bytes.
    EXPECT_EQ(shown(c.want), c.want) << c.name;
  }
}

TEST(OutsideTextTest, CutsOnCharacterBoundariesAndSaysSo) {
  // A unit is taken only if it ends within the bound. In "abc\xc3\xa9" with a bound of 4, the last
  // character would end at 5, so the cut falls at 3 and the marker counts 5 - 3 = 2 bytes. With
  // three line feeds and a bound of 2, two are shown as four characters and one byte is left out.
  // A bound of 0 leaves the marker alone.
  const BoundCase cases[] = {
      {"within the bound", "abcd", 4, "abcd"},
      {"past the bound", "abcdef", 4, "abcd... (2 more bytes)"},
      {"inside a 2-byte character", "abc\xc3\xa9", 4, "abc... (2 more bytes)"},
      {"inside a 3-byte character", "ab\xe2\x82\xac", 4, "ab... (3 more bytes)"},
      {"inside a 4-byte character", "a\xf0\x9f\x94\x91x", 4, "a... (5 more bytes)"},
      {"after a whole character", "abc\xc3\xa9z", 5, "abc\xc3\xa9... (1 more byte)"},
      {"an escape counts as its one byte", "\n\n\n", 2, R"(\n\n... (1 more byte))"},
      {"a bound of nothing", "abc", 0, "... (3 more bytes)"},
  };
  for (const BoundCase& c : cases) EXPECT_EQ(shown(c.bytes, c.bound), c.want) << c.name;
}

TEST(OutsideTextTest, HidesTokenValuesInEverySpelling) {
  // Only the value is replaced; the name, quotes and spacing around it have to survive. An empty
  // value becomes xxxxx as well, so the output does not tell that it was empty. Where two finds
  // overlap, as in a quoted value that holds another name and value, one xxxxx must cover both:
  // the replacing step takes spans in order and without overlap, and its length arithmetic would
  // wrap around otherwise.
  struct Case {
    const char* name;
    // The literal for the Unicode folding row is split before "en" because a \x escape takes in
    // every hex digit that follows, and the e would become part of \xaa. A raw line feed inside a
    // value vanishes with the value, since hiding comes before escaping, while one outside it
    // shows as \n.
    std::string bytes, want;
  } cases[] = {
      {"JSON member", R"({"access_token":"s3cr3t","x":1})", R"({"access_token":"xxxxx","x":1})"},
      {"JSON with spaces", R"("refresh_token" :  "abc")", R"("refresh_token" :  "xxxxx")"},
      {"JSON, escaped quote in the value", R"("id_token":"a\"b"})", R"("id_token":"xxxxx"})"},
      {"object broken before the member", R"({"error" "x", "access_token":"tok"})",
       R"({"error" "x", "access_token":"xxxxx"})"},
      {"XSSI prefix", ")]}'\n{\"access_token\":\"tok\"}", R"()]}'\n{"access_token":"xxxxx"})"},
      {"single quotes", "{'id_token': 'tok'}", "{'id_token': 'xxxxx'}"},
      {"unquoted name", "access_token: \"tok\"", "access_token: \"xxxxx\""},
      {"letter case", R"({"Access_Token":"tok"})", R"({"Access_Token":"xxxxx"})"},
      {"value cut off by the end", R"({"access_token":"tok)", R"({"access_token":"xxxxx)"},
      {"form", "grant=1&access_token=tok&refresh_token=r2&x=1",
       "grant=1&access_token=xxxxx&refresh_token=xxxxx&x=1"},
      {"form value up to white space", "ACCESS_TOKEN=tok rest", "ACCESS_TOKEN=xxxxx rest"},
      {"form value at the end", "id_token=tok", "id_token=xxxxx"},
      {"a name without a value", "no access_token here", "no access_token here"},
      {"a number is no token", R"({"access_token":12})", R"({"access_token":12})"},
      {"other names stay", R"({"token":"t","access_tokens":"u"})",
       R"({"token":"t","access_tokens":"u"})"},
      // Every spelling of a name and its value, after one rule.
      {"unquoted after a colon", "access_token: s3cr3t", "access_token: xxxxx"},
      {"spaces around =, quoted", R"(access_token = "s3cr3t")", R"(access_token = "xxxxx")"},
      {"camel case", R"({"accessToken":"s3cr3t"})", R"({"accessToken":"xxxxx"})"},
      {"a JSON escape in the name", R"({"acc\u0065ss_token":"s3cr3t"})",
       R"({"acc\u0065ss_token":"xxxxx"})"},
      {"a percent escape in the name", "access%5Ftoken=s3cr3t", "access%5Ftoken=xxxxx"},
      {"percent-escaped separator and quotes", "id_token%3D%22s3cr3t%22&x=1",
       "id_token%3D%22xxxxx%22&x=1"},
      {"JSON inside a JSON string", R"({"error_description":"{\"refresh_token\":\"s3cr3t\"}"})",
       R"({"error_description":"{\"refresh_token\":\"xxxxx\"}"})"},
      {"HTML value after the name", R"(<input name="access_token" value="s3cr3t">)",
       R"(<input name="access_token" value="xxxxx">)"},
      {"HTML value before the name, other attributes between",
       "<input value='s3cr3t' type=hidden name=REFRESH_TOKEN />",
       "<input value='xxxxx' type=hidden name=REFRESH_TOKEN />"},
      {"HTML value= with its = escaped", R"(<input name="access_token" value%3D"s3cr3t">)",
       R"(<input name="access_token" value%3D"xxxxx">)"},
      {"HTML value in another tag stays", R"(<p>access_token</p><input value="v">)",
       R"(<p>access_token</p><input value="v">)"},
      {"Bearer", "Authorization: Bearer s3cr3t.x-y_z~+/==", "Authorization: Bearer xxxxx"},
      {"Bearer in any case, after a tab", "bearer\ts3cr3t, more", "bearer\txxxxx, more"},
      {"Bearer's parameters stay", R"(WWW-Authenticate: Bearer realm="idp", error="invalid_token")",
       R"(WWW-Authenticate: Bearer realm="idp", error="invalid_token")"},
      {"a token type stays", R"({"token_type":"Bearer","expires_in":60})",
       R"({"token_type":"Bearer","expires_in":60})"},
      {"a longer name ending in a token's", R"({"new_access_token":"a","userIDToken":"b"})",
       R"({"new_access_token":"xxxxx","userIDToken":"xxxxx"})"},
      {"words folded as Unicode folds them",
       "{\"acce\xc5\xbfs_to\xe2\x84\xaa"
       "en\":\"s3cr3t\"}",
       "{\"acce\xc5\xbfs_to\xe2\x84\xaa"
       "en\":\"xxxxx\"}"},
      {"a quoted number is hidden", R"({"access_token":"12"})", R"({"access_token":"xxxxx"})"},
      {"an array's first element", R"({"refresh_token":["r"]})", R"({"refresh_token":["xxxxx"]})"},
      {"a value that holds another name and value",
       R"(access_token="s3cr3t refresh_token=tail more" after)", R"(access_token="xxxxx" after)"},
      {"a tag's value hidden twice over",
       R"(<input value="a access_token=b c" name="access_token">)",
       R"(<input value="xxxxx" name="access_token">)"},
      // What must stay readable.
      {"an error object", R"({"error":"invalid_grant","error_description":"Assertion expired"})",
       R"({"error":"invalid_grant","error_description":"Assertion expired"})"},
      {"an error that ends like a token's name", "error=invalid_token: expired",
       "error=invalid_token: expired"},
      {"HTML without a token's name", R"(<input name="error" value="invalid_grant">)",
       R"(<input name="error" value="invalid_grant">)"},
      {"a possessive", "the refresh_token's lifetime", "the refresh_token's lifetime"},
      {"a name as a value", R"({"error":"access_token","x":["access_token","v"]})",
       R"({"error":"access_token","x":["access_token","v"]})"},
      // As the token response's reader reads JSON, and past where it stops.
      {"all three, spacing kept",
       "{ \"id_token\" : \"i\",\n\"refresh_token\":\"r\" ,\"access_token\":\"a\"}",
       R"({ "id_token" : "xxxxx",\n"refresh_token":"xxxxx" ,"access_token":"xxxxx"})"},
      {"names as the reader matches them",
       R"({"ACCESS_TOKEN":"a","Id_Token":"b","access\u005ftoken":"c"})",
       R"({"ACCESS_TOKEN":"xxxxx","Id_Token":"xxxxx","access\u005ftoken":"xxxxx"})"},
      {"escapes inside the value", R"({"access_token":"a\"b\\c\u0041"})",
       R"({"access_token":"xxxxx"})"},
      {"empty value", R"({"access_token":""})", R"({"access_token":"xxxxx"})"},
      {"nested object", R"({"error":"x","detail":{"refresh_token":"r","n":[1,{"id_token":"i"}]}})",
       R"({"error":"x","detail":{"refresh_token":"xxxxx","n":[1,{"id_token":"xxxxx"}]}})"},
      {"a hyphen is no underscore", R"({"access-token":"a"})", R"({"access-token":"a"})"},
      {"literals stay", R"({"access_token":null,"id_token":true})",
       R"({"access_token":null,"id_token":true})"},
      {"a raw line end inside the value", "{\"access_token\":\"eyJ\nrest\"}",
       R"({"access_token":"xxxxx"})"},
      {"members after a syntax error", R"({"access_token":"a"} trailing "id_token":"b")",
       R"({"access_token":"xxxxx"} trailing "id_token":"xxxxx")"},
  };
  // No secrets are passed, so each xxxxx here comes from the search for token values alone.
  for (const Case& c : cases) EXPECT_EQ(shown(c.bytes), c.want) << c.name;
}

TEST(OutsideTextTest, HidesTheSecretsWholeBeforeTheCut) {
  const std::string header = "eyJhbGciOiJSUzI1NiJ9", claims = "eyJpc3MiOiJ1In0",
                    signature = "c2lnbmF0dXJlc2lnbmF0dXJl";
  // The segments joined by dots, as one text. Both this and the single segments are given as
  // secrets, because an answer may repeat either.
  const std::string assertion = header + "." + claims + "." + signature;
  // The whole assertion stands first because secrets are replaced one after another. Were a
  // segment replaced earlier, the whole would no longer be found, and an echo would read
  // xxxxx.xxxxx.xxxxx instead of one xxxxx. The views point into the strings above, which must
  // outlive them.
  const std::array<std::string_view, 4> secrets = {assertion, header, claims, signature};
  // In the last row hiding leaves "abxxxxxcd", 9 bytes, which fits the bound of 10, so no marker
  // appears. Cutting first would have left the opening bytes of the assertion, which no longer
  // match any secret.
  const BoundCase cases[] = {
      {"echoed form", "grant_type=x&assertion=" + assertion + "&scope=openid", 4096,
       "grant_type=x&assertion=xxxxx&scope=openid"},
      {"in JSON, twice", R"({"got":")" + assertion + R"(","again":")" + assertion + "\"}", 4096,
       R"({"got":"xxxxx","again":"xxxxx"})"},
      {"each segment alone", header + " " + claims + " " + signature, 4096, "xxxxx xxxxx xxxxx"},
      {"a secret that the bound would cut", "ab" + assertion + "cd", 10, "abxxxxxcd"},
  };
  for (const BoundCase& c : cases) {
    EXPECT_EQ(shown(c.bytes, c.bound, secrets), c.want) << c.name;
  }
  // An empty secret must be skipped: a search for nothing matches at once and removes nothing, so
  // the replacing loop would never end.
  const std::array<std::string_view, 1> empty = {""};
  EXPECT_EQ(shown("abc", 10, empty), "abc");
}

// What the fuzz target checks too, on every byte pair and triple lead.
TEST(OutsideTextTest, AnyInputGivesValidUTF8WithinItsBound) {
  // The counters are wider than a byte so that the loops can reach 256 and stop, and so that a
  // failure prints them as numbers. The first byte takes all 256 values, the second 0, 3, 6 and so
  // on up to 255.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; b += 3) {
      // The two fixed continuation bytes let the first two start characters of different lengths.
      // E2 81 A0 is a whole character with a lone 80 after it, while F0 90 A0 80 is one character
      // of four bytes.
      std::string bytes{static_cast<char>(a), static_cast<char>(b), '\xa0', '\x80'};
      // Four bytes against a bound of 3 force a cut. The four-byte character above would cross the
      // bound, so only the marker is left of it.
      std::string text = shown(bytes, 3);
      for (size_t i = 0; i < text.size();) {
        size_t n = utf8SequenceLength(text, i);
        // Has to be an ASSERT: a length of 0 would leave i where it is and the loop would not end.
        ASSERT_GT(n, 0u) << a << " " << b;
        i += n;
      }
      // For the bytes FF FF A0 80 the three kept bytes take 12 characters and "... (1 more byte)"
      // takes 17, 29 in all against a limit of 60.
      EXPECT_LE(text.size(), size_t{12} + kCutMarkerRoom);  // four bytes of escape a byte kept
    }
  }
}

}  // namespace
}  // namespace tokenkeeper
