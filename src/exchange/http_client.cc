#include "exchange/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "common/redact_url.h"

namespace tokenkeeper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "tokenkeeper/1.0";

// curl_global_init must run before any handle exists and
// curl_global_cleanup after the last one is gone.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

void EnsureCurlGlobal() { static CurlGlobal global; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return "";
  CurlString owned(raw);
  return raw;
}

struct Target {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The request that one perform makes, and what it gathers.
struct Transfer {
  const HttpClientOptions* options = nullptr;
  CURL* handle = nullptr;
  bool https = false;
  size_t maxBody = 0;
  std::string body;
  bool headDone = false;
  Clock::time_point start;
  Clock::time_point headAt;
  std::string abortReason;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->maxBody - t->body.size();
  size_t take = n < room ? n : room;
  t->body.append(data, take);
  // Returning short stops the transfer: nothing past the limit is read.
  return take;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (blank && !t->headDone) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // 1xx heads are interim
      t->headDone = true;
      t->headAt = Clock::now();
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  Clock::time_point now = Clock::now();
  if (t->headDone) {
    // The body may stall: stop reading it; what came so far is kept.
    return now - t->headAt > t->options->bodyTimeout ? 1 : 0;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - t->start);
  curl_off_t connected = 0, handshaken = 0, sent = 0;
  curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent == 0) {
    if (t->https && connected > 0 && handshaken == 0 &&
        elapsed - std::chrono::microseconds(connected) > t->options->tlsHandshakeTimeout) {
      t->abortReason = "TLS handshake timeout";
      return 1;
    }
    return 0;
  }
  if (elapsed - std::chrono::microseconds(sent) > t->options->headTimeout) {
    t->abortReason = "timeout awaiting response headers";
    return 1;
  }
  return 0;
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One answer of the chain: a final one, or a redirect to `location`.
struct Hop {
  long status = 0;
  std::string body;
  std::string location;
};

bool IsFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpClientOptions HttpClientOptions::FromEnvironment() {
  HttpClientOptions o;
  o.proxies = ProxyEnvironment::FromEnvironment();
  o.caFile = EnvOrEmpty("SSL_CERT_FILE");
  o.caDir = EnvOrEmpty("SSL_CERT_DIR");
  return o;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURL* handle = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

  Result<Hop> perform(const std::string& url, const std::string* form, size_t maxBody);
  Error failure(const std::string& url, std::string_view reason) const {
    return Error("Post \"%s\": %s", {RedactURL(url), reason});
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  EnsureCurlGlobal();
  impl_->options = std::move(options);
  CURL* h = curl_easy_init();
  impl_->handle = h;
  const HttpClientOptions& o = impl_->options;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlivePeriod.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlivePeriod.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty() || !o.caDir.empty()) {
    // SSL_CERT_FILE and SSL_CERT_DIR replace the system's store.
    curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.empty() ? nullptr : o.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, o.caDir.empty() ? nullptr : o.caDir.c_str());
  } else {
    // The system store through its hashed directory alone: OpenSSL then
    // loads only the certificates a chain needs, instead of holding the
    // whole bundle in memory between mints.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  }
  // An empty list: libcurl must not read NO_PROXY itself.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errors);
}

HttpClient::~HttpClient() { curl_easy_cleanup(impl_->handle); }

Result<Hop> HttpClient::Impl::perform(const std::string& url, const std::string* form,
                                      size_t maxBody) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    return Error("parse \"%s\": %s", {RedactURL(url), curl_url_strerror(uc)});
  }
  Target target{Part(parsed.get(), CURLUPART_SCHEME), Part(parsed.get(), CURLUPART_HOST),
                std::atoi(Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str())};
  if (target.scheme != "http" && target.scheme != "https") {
    return failure(url, "unsupported protocol scheme \"" + target.scheme + "\"");
  }
  std::string proxy = proxyFor(options.proxies, target.scheme, target.host, target.port);

  Transfer t;
  t.options = &options;
  t.handle = handle;
  t.https = target.scheme == "https";
  t.maxBody = maxBody;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
  // No "Accept: */*" and no "Expect: 100-continue": the request carries
  // only the headers it needs.
  Slist headers(curl_slist_append(nullptr, "Accept:"));
  if (form != nullptr) {
    curl_slist_append(headers.get(), "Expect:");
    curl_slist_append(headers.get(), "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  errors[0] = '\0';
  t.start = Clock::now();
  CURLcode code = curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);

  if (!t.headDone) {
    std::string reason = !t.abortReason.empty() ? t.abortReason
                         : errors[0] != '\0'    ? std::string(errors)
                                                : std::string(curl_easy_strerror(code));
    if (code == CURLE_OK) reason = "no response";
    return failure(url, RedactURL(reason));
  }
  Hop hop;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.body = std::move(t.body);
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    hop.location = location;
  }
  return hop;
}

Result<HttpAnswer> HttpClient::postForm(const std::string& url, const std::string& form,
                                        size_t maxBody) {
  std::string current = url;
  bool post = true;
  for (int request = 1;; ++request) {
    Result<Hop> hop = impl_->perform(current, post ? &form : nullptr, maxBody);
    if (!hop.ok()) return hop.error();
    Hop& h = hop.value();
    if (!IsFollowed(h.status) || h.location.empty()) {
      return HttpAnswer{h.status, std::move(h.body)};
    }
    if (request == kMaxRequestsInARow) {
      return impl_->failure(h.location, "stopped after 10 redirects");
    }
    // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308
    // repeat it as it was.
    if (h.status != 307 && h.status != 308) post = false;
    current = std::move(h.location);
  }
}

HttpClient& processHttpClient() {
  EnsureCurlGlobal();
  static HttpClient client(HttpClientOptions::FromEnvironment());
  return client;
}

}  // namespace tokenkeeper
