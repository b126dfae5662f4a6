#include "exchange/token_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tokenkeeper {
namespace {

using namespace std::string_literals;

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  std::string body;
  std::string wantError = "";  // empty: success
  std::string wantToken = "";
  int64_t wantExpires = 0;
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TokenResponse> r = decodeTokenResponse(c.body);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value().AccessToken, c.wantToken);
      EXPECT_EQ(r.value().ExpiresIn, c.wantExpires);
    } else {
      // No value at all when decoding fails.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(DecodeTokenResponseTest, ExpiresIn) {
  const std::string kWantInt = "expires_in: want an integer, got ";
  runTable({
      {"normal", R"({"access_token":"tok","token_type":"Bearer","expires_in":3600})", "", "tok",
       3600},
      {"one", R"({"expires_in":1})", "", "", 1},
      {"zero", R"({"expires_in":0})", "", "", 0},
      {"negative", R"({"expires_in":-5})", "", "", -5},
      {"minus zero", R"({"expires_in":-0})", "", "", 0},
      {"null", R"({"expires_in":null})", "", "", 0},
      {"missing", R"({"access_token":"t"})", "", "t", 0},
      {"max", R"({"expires_in":9223372036854775807})", "", "", INT64_MAX},
      {"min", R"({"expires_in":-9223372036854775808})", "", "", INT64_MIN},
      {"above max", R"({"expires_in":9223372036854775808})",
       "expires_in: want a 64-bit integer, got 9223372036854775808"},
      {"below min", R"({"expires_in":-9223372036854775809})",
       "expires_in: want a 64-bit integer, got -9223372036854775809"},
      {"above uint64", R"({"expires_in":18446744073709551616})",
       "expires_in: want a 64-bit integer, got 18446744073709551616"},
      // A million digits would make a line of a megabyte.
      {"400 digits", R"({"expires_in":1)" + std::string(400, '0') + "}",
       "expires_in: want a 64-bit integer, got 1" + std::string(63, '0') + "... (337 more bytes)"},
      {"64 digits", R"({"expires_in":1)" + std::string(63, '0') + "}",
       "expires_in: want a 64-bit integer, got 1" + std::string(63, '0')},
      {"fraction", R"({"expires_in":3600.0})", kWantInt + "3600.0"},
      {"exponent", R"({"expires_in":3.6e3})", kWantInt + "3.6e3"},
      {"integer exponent", R"({"expires_in":36E2})", kWantInt + "36E2"},
      {"huge exponent", R"({"expires_in":1e400})", kWantInt + "1e400"},
      {"quoted", R"({"expires_in":"3600"})", kWantInt + "a string"},
      {"bool", R"({"expires_in":true})", kWantInt + "a boolean"},
      {"object", R"({"expires_in":{"v":1}})", kWantInt + "an object"},
      {"array", R"({"expires_in":[3600]})", kWantInt + "an array"},
      {"null keeps earlier", R"({"expires_in":60,"expires_in":null})", "", "", 60},
      {"bad member fails all", R"({"access_token":"t","expires_in":"1","x":1})",
       kWantInt + "a string"},
  });
}

TEST(DecodeTokenResponseTest, AccessToken) {
  runTable({
      {"missing", R"({"expires_in":1})", "", "", 1},
      {"null", R"({"access_token":null})", "", "", 0},
      {"empty", R"({"access_token":""})", "", "", 0},
      {"number", R"({"access_token":42})", "access_token: want a string, got a number"},
      {"float", R"({"access_token":4.2})", "access_token: want a string, got a number"},
      {"huge float", R"({"access_token":1e999})", "access_token: want a string, got a number"},
      {"bool", R"({"access_token":false})", "access_token: want a string, got a boolean"},
      {"object", R"({"access_token":{}})", "access_token: want a string, got an object"},
      {"array", R"({"access_token":["t"]})", "access_token: want a string, got an array"},
      {"first type error wins", R"({"access_token":1,"expires_in":"x"})",
       "access_token: want a string, got a number"},
      {"escapes", R"({"access_token":"a\nb\u00e9\ud83d\ude00\/\"\\\t"})", "",
       "a\nb\xC3\xA9\xF0\x9F\x98\x80/\"\\\t"},
      {"escaped NUL kept", R"({"access_token":"a\u0000b"})", "", "a\0b"s},
      {"raw NUL refused", "{\"access_token\":\"a\0b\"}"s, "invalid character '\\x00' at offset 18"},
      {"raw control refused", "{\"access_token\":\"a\nb\"}",
       "invalid character '\\x0a' at offset 18"},
      {"valid UTF-8 kept", "{\"access_token\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", "",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"invalid byte",
       "{\"access_token\":\"a\xFF"
       "b\"}",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"each bad byte replaced", "{\"access_token\":\"\xE2\x82\"}", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "{\"access_token\":\"\xC0\xAF\"}", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "{\"access_token\":\"\xED\xA0\x80\"}", "",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "{\"access_token\":\"\xF4\x90\x80\x80\"}", "",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone high surrogate", R"({"access_token":"a\ud800b"})", "",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"({"access_token":"\udc00"})", "", "\xEF\xBF\xBD"},
      {"high then high", R"({"access_token":"\ud800\ud83d\ude00"})", "",
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"({"access_token":"\\ud800"})", "", "\\ud800"},
      {"bad escape", R"({"access_token":"\x"})", "invalid character 'x' at offset 18"},
      {"upper-case hex", R"({"access_token":"\u00E9"})", "", "\xC3\xA9"},
      {"bad hex digit", R"({"access_token":"\u12G4"})", "invalid character 'G' at offset 21"},
      {"high surrogate then other escape", R"({"access_token":"\ud800\u0041"})", "",
       "\xEF\xBF\xBD"
       "A"},
      {"high surrogate then bad escape", R"({"access_token":"\ud800\uZ"})",
       "invalid character 'Z' at offset 25"},
      {"invalid byte after backslash", "{\"access_token\":\"\\\xFF\"}",
       "invalid character '\\xff' at offset 18"},
      {"cut after backslash", R"({"access_token":"\)", "unexpected end of JSON input"},
      {"DEL kept", "{\"access_token\":\"\x7F\"}", "", "\x7F"},
  });
}

TEST(DecodeTokenResponseTest, MemberNames) {
  const std::string kLongS = "\xC5\xBF";       // U+017F
  const std::string kKelvin = "\xE2\x84\xAA";  // U+212A
  runTable({
      {"upper", R"({"ACCESS_TOKEN":"t","EXPIRES_IN":7})", "", "t", 7},
      {"mixed", R"({"Access_Token":"t","Expires_In":7})", "", "t", 7},
      {"hyphen", R"({"access-token":"t","expires-in":7})", "", "", 0},
      {"no underscore", R"({"accesstoken":"t","expiresin":7})", "", "", 0},
      {"prefix", R"({"access_toke":"t","expires_in_":7})", "", "", 0},
      {"long s", "{\"acce" + kLongS + "s_token\":\"t\",\"expire" + kLongS + "_in\":7}", "", "t", 7},
      {"kelvin", "{\"access_to" + kKelvin + "en\":\"t\"}", "", "t", 0},
      {"dotted capital I", "{\"expires_\xC4\xB0n\":7}", "", "", 0},
      {"dotless i", "{\"expires_\xC4\xB1n\":7}", "", "", 0},
      {"ligature st", "{\"acce\xEF\xAC\x86_token\":\"t\"}", "", "", 0},
      {"escaped name", R"({"\u0061ccess_token":"t"})", "", "t", 0},
      {"nested does not count", R"({"x":{"access_token":"t","expires_in":7}})", "", "", 0},
      {"escaped long s", R"({"acce\u017fs_token":"t"})", "", "t", 0},
      {"escaped kelvin", R"({"access_to\u212Aen":"t"})", "", "t", 0},
      {"invalid byte in name", "{\"access_token\xFF\":\"t\"}", "", "", 0},
      {"NUL in name", R"({"access_token\u0000":"t"})", "", "", 0},
  });
}

TEST(DecodeTokenResponseTest, Duplicates) {
  runTable({
      {"last wins", R"({"access_token":"a","access_token":"b"})", "", "b", 0},
      {"folded last wins", R"({"access_token":"a","ACCESS_TOKEN":"b"})", "", "b", 0},
      {"exact earlier still loses", R"({"ACCESS_TOKEN":"b","access_token":"a"})", "", "a", 0},
      {"later empty wins", R"({"access_token":"a","access_token":""})", "", "", 0},
      {"later null keeps", R"({"access_token":"a","access_token":null})", "", "a", 0},
      {"expires last wins", R"({"expires_in":1,"Expires_In":2})", "", "", 2},
      {"every folded spelling in turn",
       "{\"ACCESS_TOKEN\":\"a\",\"acce\xC5\xBFs_token\":\"b\",\"Access_Token\":\"c\"}", "", "c", 0},
      {"folded null keeps", R"({"EXPIRES_IN":7,"expires_in":null})", "", "", 7},
      {"earlier bad duplicate fails", R"({"Expires_In":"x","expires_in":5})",
       "expires_in: want an integer, got a string"},
      {"later bad duplicate fails", R"({"access_token":"t","ACCESS_TOKEN":1})",
       "access_token: want a string, got a number"},
  });
}

TEST(DecodeTokenResponseTest, UnknownMembersSkipped) {
  runTable({
      {"every type",
       R"({"s":"x","n":-1.5e-3,"i":1,"b":true,"f":false,"z":null,"o":{},"a":[],)"
       R"("access_token":"t","expires_in":5})",
       "", "t", 5},
      {"deep nesting",
       R"({"o":{"access_token":1,"expires_in":"x","a":[[{"b":[1,{"c":null}]}],"d"]},)"
       R"("access_token":"t"})",
       "", "t", 0},
      {"out-of-range numbers",
       R"({"big":1e400,"int":123456789012345678901234567890,)"
       R"("a":[-1e999,1e400],"expires_in":9})",
       "", "", 9},
      {"invalid UTF-8 in other member", "{\"id_token\":\"\xFF\xFE\",\"access_token\":\"t\"}", "",
       "t", 0},
      {"lone surrogate in name", R"({"\ud800":1,"access_token":"t"})", "", "t", 0},
      // The reader keeps one byte per open bracket, so depth is bounded by
      // the body's length alone and never by the call stack.
      {"nesting far beyond any stack",
       R"({"x":)" + repeat(R"([{"":)", 100000) + "1" + repeat("}]", 100000) +
           R"(,"access_token":"t"})",
       "", "t", 0},
      {"deep nesting cut short", R"({"x":)" + std::string(100000, '['),
       "unexpected end of JSON input"},
      {"deep nesting closed wrongly", R"({"x":)" + std::string(1000, '[') + "}",
       "invalid character '}' at offset 1005"},
      {"skipped member checked whole", R"({"x":[1,2,],"access_token":"t"})",
       "invalid character ']' at offset 10"},
  });
}

TEST(DecodeTokenResponseTest, TopLevel) {
  runTable({
      {"null", "null", "", "", 0},
      {"null with space", " \t\r\nnull\n ", "", "", 0},
      {"empty object", "{}", "", "", 0},
      {"array", R"([{"access_token":"t"}])", "want an object, got an array"},
      {"string", R"("t")", "want an object, got a string"},
      {"number", "3600", "want an object, got a number"},
      {"huge number", "1e400", "want an object, got a number"},
      {"bool", "true", "want an object, got a boolean"},
      {"empty", "", "unexpected end of JSON input"},
      {"white space only", " \n\t\r ", "unexpected end of JSON input"},
      {"long trailing space", R"({"access_token":"t"})" + std::string(4000, ' ') + "\n", "", "t",
       0},
      {"leading space", "\n\n  {\"access_token\":\"t\"}", "", "t", 0},
      {"trailing garbage", R"({"access_token":"t"}x)", "invalid character 'x' at offset 20"},
      {"second value", R"({"access_token":"t"} {})", "invalid character '{' at offset 21"},
      {"second string", R"({} "t")", "invalid character '\"' at offset 3"},
      {"cut short", R"({"access_token":"t","expires_in":36)", "unexpected end of JSON input"},
      {"cut in string", R"({"access_token":"tok)", "unexpected end of JSON input"},
      {"cut in literal", R"({"a":tru)", "unexpected end of JSON input"},
      {"syntax error beats type error", R"([1,)", "unexpected end of JSON input"},
      {"syntax error beats member error", R"({"expires_in":"x",})",
       "invalid character '}' at offset 18"},
      {"html", "<html>", "invalid character '<' at offset 0"},
      {"bad literal", R"({"a":trux})", "invalid character 'x' at offset 8"},
      {"missing comma", R"([1 23])", "invalid character '2' at offset 3"},
      {"trailing comma", R"([1,])", "invalid character ']' at offset 3"},
      {"single quotes", "{'a':1}", "invalid character '\\'' at offset 1"},
      {"comment", "{} // c", "invalid character '/' at offset 3"},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid character '\\xef' at offset 0"},
      {"partial byte order mark", "\xEF\xBB", "invalid character '\\xef' at offset 0"},
      {"non-ASCII outside strings", "{\"access_token\":\"\xFF\"}\xFF",
       "invalid character '\\xff' at offset 20"},
      {"offset counts original bytes", "[\"\xFF\xFF\",x]", "invalid character 'x' at offset 6"},
      {"form feed is no white space", "\f{}", "invalid character '\\x0c' at offset 0"},
      {"vertical tab after the value", "{}\v", "invalid character '\\x0b' at offset 2"},
      {"no-break space", "\xC2\xA0{}", "invalid character '\\xc2' at offset 0"},
      {"NUL after the value", "{\"access_token\":\"t\"}\0x"s,
       "invalid character '\\x00' at offset 20"},
      {"literal after a value", R"([1 true])", "invalid character 't' at offset 3"},
      {"second null", "null null", "invalid character 'n' at offset 5"},
      {"literal for a name", R"({"a":1,false})", "invalid character 'f' at offset 7"},
      {"malformed token after a value", R"([1 -x])", "invalid character 'x' at offset 4"},
      {"cut token after a value", R"({"a":1 "b)", "unexpected end of JSON input"},
      {"number after a value at the end", R"([1 23)", "invalid character '2' at offset 3"},
      {"missing colon", R"({"a" 1})", "invalid character '1' at offset 5"},
      {"wrong closing bracket", R"([1})", "invalid character '}' at offset 2"},
      {"wrong closing brace", R"({"a":1])", "invalid character ']' at offset 6"},
      {"leading zero", R"({"expires_in":012})", "invalid character '1' at offset 15"},
      {"lone minus", "-", "unexpected end of JSON input"},
      {"minus without digit", "-x", "invalid character 'x' at offset 1"},
      {"fraction without digit", "[1.e5]", "invalid character 'e' at offset 3"},
      {"exponent without digit", "[1e+]", "invalid character ']' at offset 4"},
      {"leading point", ".5", "invalid character '.' at offset 0"},
      {"leading plus", "+1", "invalid character '+' at offset 0"},
  });
}

TEST(DecodeTokenResponseTest, FailureGivesNoValue) {
  EXPECT_FALSE(decodeTokenResponse(R"({"access_token":"new","expires_in":1,)").ok());
  EXPECT_FALSE(decodeTokenResponse(R"({"access_token":"new","expires_in":1.5})").ok());
  Result<TokenResponse> r = decodeTokenResponse(
      R"({"access_token":"old","expires_in":9,"access_token":null,"expires_in":2})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().AccessToken, "old");  // null leaves the field as it was
  EXPECT_EQ(r.value().ExpiresIn, 2);
}

}  // namespace
}  // namespace tokenkeeper

namespace tokenkeeper {
namespace {

// The message of a body that ends inside its value says how it ended.
TEST(DecodeTokenResponseTest, EndOfTheBody) {
  struct Case {
    std::string name;
    std::string body;
    BodyEnding ending;
    std::string wantError;  // empty: success
  } cases[] = {
      {"ended", R"({"access_token":"t)", {}, "unexpected end of JSON input"},
      {"past the limit", R"({"access_token":"t)", {true, 17, ""}, "the answer runs past 17 bytes"},
      {"cut short",
       R"({"access_token":"t)",
       {false, 0, "Recv failure: Connection reset by peer"},
       "unexpected end of JSON input (the answer was cut short: Recv failure: Connection reset "
       "by peer)"},
      // The limit outranks the transfer's failure, which stopping there causes.
      {"past the limit and cut",
       R"({"a":)",
       {true, 5, "Failure writing output"},
       "the answer runs past 5 bytes"},
      // Only an end inside the value is about the end.
      {"syntax error before the limit",
       R"({"a":x)",
       {true, 6, ""},
       "invalid character 'x' at offset 5"},
      {"whole object, then white space to the limit",
       R"({"access_token":"t"}   )",
       {true, 23, ""},
       ""},
      {"whole object, cut in the white space after it",
       R"({"access_token":"t"} )",
       {false, 0, "transfer closed with 9 bytes remaining to read"},
       ""},
  };
  for (const Case& c : cases) {
    Result<TokenResponse> r = decodeTokenResponse(c.body, c.ending);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
    }
  }
}

TEST(CheckAccessTokenTest, OnlyVisibleASCII) {
  using namespace std::string_literals;
  const std::string unusable = "the token response holds an unusable access_token: ";
  struct Case {
    std::string name, token, wantError;  // empty: usable
  } cases[] = {
      {"JWT", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln-_", ""},
      {"every visible byte", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", ""},
      {"empty", "", "the token response holds no access_token"},
      {"CR LF", "line1\r\nX-Injected: 1", unusable + "byte 0x0d at offset 5 is not visible ASCII"},
      {"NUL", "a\0b"s, unusable + "byte 0x00 at offset 1 is not visible ASCII"},
      {"space", "a b", unusable + "byte 0x20 at offset 1 is not visible ASCII"},
      {"tab", "\tb", unusable + "byte 0x09 at offset 0 is not visible ASCII"},
      {"DEL", "ab\x7f", unusable + "byte 0x7f at offset 2 is not visible ASCII"},
      {"U+FFFD", "a\xef\xbf\xbd", unusable + "byte 0xef at offset 1 is not visible ASCII"},
      {"high byte", "\xff", unusable + "byte 0xff at offset 0 is not visible ASCII"},
  };
  for (const Case& c : cases) {
    Status s = checkAccessToken(c.token);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text(), c.wantError) << c.name;
    }
  }
}

}  // namespace
}  // namespace tokenkeeper
