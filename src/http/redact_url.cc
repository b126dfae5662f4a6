#include "http/redact_url.h"

#include <curl/curl.h>

#include <optional>

#include "common/ascii.h"
#include "http/curl_url.h"

namespace tokenkeeper {
namespace {

constexpr char kHidden[] = "xxxxx";

// The user and the password (as written, not decoded) of libcurl's reading.
struct Credentials {
  std::string user;
  std::string password;
};

// Whether libcurl parses `url` with `flags`; fills `found` when it holds a
// password, and leaves it empty when it holds none.
bool curlReading(const std::string& url, unsigned flags, std::optional<Credentials>* found,
                 CurlURL* parsed) {
  CurlURL u(curl_url());
  if (u.get() == nullptr || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) {
    return false;
  }
  std::optional<std::string> password = urlPart(u.get(), CURLUPART_PASSWORD);
  if (password) *found = Credentials{urlPart(u.get(), CURLUPART_USER).value_or(""), *password};
  *parsed = std::move(u);
  return true;
}

// The text before `at` up to its user name's colon, "xxxxx", then the text
// from `at` on.
std::string hideBetween(std::string_view url, size_t colon, size_t at) {
  std::string out(url.substr(0, colon + 1));
  out.append(kHidden);
  out.append(url.substr(at));
  return out;
}

// For a text that libcurl cannot read.
std::string redactUnparsed(std::string_view url) {
  size_t start = 0;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && ascii::isAlpha(url[0])) {
    bool scheme = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = url[i];
      if (!ascii::isAlnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) {
      start = colon + 1;
      while (start < url.size() && url[start] == '/') ++start;
    }
  }
  size_t firstAt = url.find('@', start);
  if (firstAt == std::string_view::npos) return std::string(url);
  size_t end = url.find_first_of("/?#", firstAt);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(0, end).rfind('@');
  size_t userColon = url.substr(0, at).find(':', start);
  if (userColon == std::string_view::npos) return std::string(url);
  return hideBetween(url, userColon, at);
}

}  // namespace

std::string redactURL(std::string_view url) {
  const std::string text(url);
  std::optional<Credentials> found;
  CurlURL parsed;
  // Read as libcurl reads a request's URL, then as it reads a proxy's.
  if (!curlReading(text, CURLU_NON_SUPPORT_SCHEME, &found, &parsed) &&
      !curlReading(text, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME, &found, &parsed)) {
    return redactUnparsed(url);
  }
  if (!found) return std::string(url);
  // The user information as libcurl read it, in place in the text.
  const std::string userInfo = found->user + ":" + found->password + "@";
  size_t pos = text.find(userInfo);
  if (pos != std::string::npos) {
    return hideBetween(url, pos + found->user.size(), pos + userInfo.size() - 1);
  }
  // Not found as written: libcurl's own form of the URL, password replaced.
  std::optional<std::string> rebuilt;
  if (curl_url_set(parsed.get(), CURLUPART_PASSWORD, kHidden, 0) == CURLUE_OK) {
    rebuilt = urlPart(parsed.get(), CURLUPART_URL);
  }
  return rebuilt.value_or(redactUnparsed(url));
}

std::string redactURLsIn(std::string_view text, std::initializer_list<std::string_view> urls) {
  std::string out(text);
  for (std::string_view url : urls) {
    if (url.empty()) continue;
    std::string shown = redactURL(url);
    if (shown == url) continue;
    for (size_t pos = out.find(url); pos != std::string::npos;
         pos = out.find(url, pos + shown.size())) {
      out.replace(pos, url.size(), shown);
    }
  }
  return out;
}

OutsideText outsideURL(std::string_view url, SecretTexts secrets) {
  return outsideText(redactURL(url), kURLShown, secrets);
}

OutsideText outsideReason(std::string_view reason, std::initializer_list<std::string_view> urls,
                          SecretTexts secrets) {
  return outsideText(redactURLsIn(reason, urls), kReasonShown, secrets);
}

}  // namespace tokenkeeper
