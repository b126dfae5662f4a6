#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/ascii.h"
#include "common/environment.h"

namespace tokenkeeper {
namespace {

// The upper-case name wins when both are set.
std::string firstSet(const char* upper, const char* lower) {
  return environmentValue(upper, environmentValue(lower));
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4 or IPv6 address in 16 bytes (IPv4 mapped), or false, an ordinary
// answer: the text is a name, not an address.
bool parseIP(std::string_view text, unsigned char out[16], bool* isV4) {
  std::string s(stripBrackets(text));
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, &v4, 4);
    *isV4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    *isV4 = false;
    return true;
  }
  return false;
}

bool isLoopback(std::string_view host) {
  if (ascii::lower(host) == "localhost") return true;
  unsigned char ip[16];
  bool v4 = false;
  if (!parseIP(host, ip, &v4)) return false;
  // IPv4 and IPv4-mapped IPv6 (::ffff:127.0.0.1) share one form.
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip, kMappedPrefix, 12) == 0) return ip[12] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, kLoopback6, 16) == 0;
}

// A CIDR block "ADDRESS/BITS": a valid address, then one to three digits
// within the address's length. False, an ordinary answer, for any other text.
bool parseCIDR(std::string_view text, unsigned char net[16], bool* netV4, int* bits) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (!parseIP(text.substr(0, slash), net, netV4) || n > (*netV4 ? 32 : 128)) return false;
  *bits = *netV4 ? n + 96 : n;
  return true;
}

bool inCIDR(const unsigned char ip[16], bool ipV4, const unsigned char net[16], bool netV4,
            int bits) {
  if (netV4 != ipV4) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry covers host:port. Entries are host names
// (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses or CIDR blocks, each optionally with a port.
bool entryMatches(std::string_view entry, std::string_view host, int port) {
  std::string_view name = entry;
  int entryPort = 0;
  // A port follows the last colon, unless the entry is a bare IPv6 address.
  size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    name = entry.substr(0, colon);
    entryPort = std::atoi(std::string(entry.substr(colon + 1)).c_str());
  } else if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      name = entry.substr(0, close + 1);
      if (close + 2 < entry.size() && entry[close + 1] == ':') {
        entryPort = std::atoi(std::string(entry.substr(close + 2)).c_str());
      }
    }
  }
  if (entryPort != 0 && entryPort != port) return false;
  name = stripBrackets(name);

  unsigned char ip[16];
  bool ipV4 = false;
  unsigned char net[16];
  bool netV4 = false;
  int bits = 0;
  // A malformed block ("10.0.0.0/x") is no block: it is compared as a name,
  // which no host matches, rather than read as a prefix of no bits.
  bool block = parseCIDR(name, net, &netV4, &bits);
  if (parseIP(host, ip, &ipV4)) {
    if (block) return inCIDR(ip, ipV4, net, netV4, bits);
    unsigned char other[16];
    bool otherV4 = false;
    if (parseIP(name, other, &otherV4)) return std::memcmp(ip, other, 16) == 0;
  } else if (block) {
    return false;
  }
  std::string h = ascii::lower(host);
  std::string n = ascii::lower(name);
  if (n.rfind("*.", 0) == 0) n.erase(0, 1);
  if (n.empty()) return false;
  if (n.front() == '.') {
    return h.size() > n.size() && h.compare(h.size() - n.size(), n.size(), n) == 0;
  }
  return h == n || (h.size() > n.size() && h.compare(h.size() - n.size(), n.size(), n) == 0 &&
                    h[h.size() - n.size() - 1] == '.');
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  return ProxyEnvironment{firstSet("HTTPS_PROXY", "https_proxy"),
                          firstSet("HTTP_PROXY", "http_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     int port) {
  if (isLoopback(host)) return "";
  std::string proxy = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) return "";
  std::string_view list = env.noProxy;
  if (ascii::trim(list) == "*") return "";
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = ascii::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && entryMatches(entry, host, port)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace tokenkeeper
