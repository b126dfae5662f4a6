#include "http/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/environment.h"
#include "common/system_error_text.h"
#include "common/unique_handle.h"
#include "http/curl_url.h"
#include "http/redact_url.h"
#include "http/redirect_policy.h"
#include "http/trust_store.h"

namespace tokenkeeper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "tokenkeeper/" TOKENKEEPER_VERSION;

// curl_global_init must run before any handle exists and
// curl_global_cleanup after the last one is gone.
struct CurlGlobal {
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
  CURLcode code;
};

CURLcode ensureCurlGlobal() {
  static CurlGlobal global;
  return global.code;
}

using Slist = UniqueHandle<curl_slist, curl_slist_free_all>;

// curl_slist_append, which answers null only when memory ran out (the list
// it was given stays whole, with its owner): a request never goes without
// one of its headers.
curl_slist* appendHeader(curl_slist* list, const char* header) {
  curl_slist* appended = curl_slist_append(list, header);
  if (appended == nullptr) throw std::bad_alloc();
  return appended;
}
std::string part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  return urlPart(u, part, flags).value_or("");
}

struct Target {
  std::string scheme;
  std::string host;
  int port = 0;
};

constexpr char kHeadTimeoutReason[] = "timeout awaiting response headers";
constexpr char kHandshakeTimeoutReason[] = "TLS handshake timeout";
// A marker: the reason names the coding (unsupportedCodingReason).
constexpr char kUnsupportedCodingReason[] = "unsupported content encoding";

// The request that one perform makes, and what it gathers.
struct Transfer {
  const HTTPClientOptions* options = nullptr;
  CURL* handle = nullptr;
  bool https = false;
  // https inside an HTTP proxy's CONNECT tunnel. A SOCKS proxy marks no such
  // moment: the handshake bound then runs from the TCP connection to it.
  bool tunnelled = false;
  size_t maxBody = 0;
  std::string body;
  bool pastLimit = false;
  bool headDone = false;
  Clock::time_point start;
  Clock::time_point headAt;
  // Why a callback stopped the transfer; a literal, so that setting it from
  // a callback never allocates.
  const char* abortReason = nullptr;
  // When the final head is due, shared by every request of one exchange:
  // set once the first request has been sent.
  std::optional<Clock::time_point>* headDeadline = nullptr;
  // When the transport under TLS was first seen up.
  std::optional<Clock::time_point> handshakeFrom;
  // The sockets opened for this request and still open, and why the last
  // socket() failed when none could be made.
  std::vector<curl_socket_t> sockets;
  bool socketOpened = false;
  int socketErrno = 0;
  // The first content coding of the head under way that is neither gzip
  // nor identity: the bytes of it that a message shows, and its length.
  bool unsupportedCoding = false;
  char coding[kHeaderShown] = {};
  size_t codingSize = 0;
  size_t codingLength = 0;
};

// Lets the socket callbacks, which live as long as the handle's
// connections, find the transfer under way, if any.
struct SocketTracker {
  Transfer* current = nullptr;
};

// Clears, on every way out of a request, each pointer that the handle holds
// to the request's own objects (the transfer, the header list, the form):
// the handle and its idle connections outlive the request, those objects
// do not. The socket callbacks keep the tracker, which lives as long as the
// handle: libcurl closes idle connections later, within another request or
// at cleanup. Only the tracker's link to the transfer is cut.
class RequestPointersReset {
 public:
  RequestPointersReset(CURL* handle, SocketTracker* sockets) : handle_(handle), sockets_(sockets) {}
  ~RequestPointersReset() {
    sockets_->current = nullptr;
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
  }
  RequestPointersReset(const RequestPointersReset&) = delete;
  RequestPointersReset& operator=(const RequestPointersReset&) = delete;

 private:
  CURL* handle_;
  SocketTracker* sockets_;
};

// libcurl's own way of opening a socket, with the outcome recorded: a
// transfer can then tell its own sockets from idle ones, and a failure of
// socket() itself from an unreachable server.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* tracker = static_cast<SocketTracker*>(user);
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  Transfer* t = tracker->current;
  if (fd < 0) {
    if (t != nullptr) t->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  if (t != nullptr) {
    t->socketOpened = true;
    // No exception may cross libcurl's C frames: refuse the socket instead.
    try {
      t->sockets.push_back(fd);
    } catch (const std::bad_alloc&) {
      close(fd);
      t->socketErrno = ENOMEM;
      return CURL_SOCKET_BAD;
    }
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* tracker = static_cast<SocketTracker*>(user);
  if (Transfer* t = tracker->current; t != nullptr) {
    t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), fd), t->sockets.end());
  }
  return close(fd);
}

// Whether the transport that TLS runs over is up: the proxy's tunnel when
// there is one, else a TCP connection of this request. libcurl 7.88 marks
// neither moment (CURLINFO_CONNECT_TIME_T is set only once TLS is up too),
// so the progress callback, which libcurl calls at least once a second
// while it waits, asks the socket itself: getpeername succeeds only once a
// non-blocking connect has completed.
bool transportUp(const Transfer& t) {
  if (t.tunnelled) {
    long code = 0;
    curl_easy_getinfo(t.handle, CURLINFO_HTTP_CONNECTCODE, &code);
    return code / 100 == 2;
  }
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  }
  return false;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->maxBody - t->body.size();
  size_t take = n < room ? n : room;
  if (take < n) t->pastLimit = true;
  // The body's room is reserved before the transfer, so this never
  // allocates: no exception may cross libcurl's C frames.
  t->body.append(data, take);
  // Returning short stops the transfer: nothing past the limit is read.
  return take;
}

// The head bound runs from the moment the exchange's first request has been
// sent, whatever the number of redirects that follow.
void startHeadClock(Transfer* t) {
  std::optional<Clock::time_point>& deadline = *t->headDeadline;
  if (deadline) return;
  curl_off_t sent = 0;
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent > 0) deadline = t->start + std::chrono::microseconds(sent) + t->options->headTimeout;
}

// Notes in `t` the first coding of a Content-Encoding value, a list, that
// is neither gzip nor identity. Allocates nothing: it runs inside libcurl.
void checkCodings(std::string_view value, Transfer* t) {
  while (!value.empty() && !t->unsupportedCoding) {
    size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t first = coding.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) continue;
    coding = coding.substr(first, coding.find_last_not_of(" \t\r\n") - first + 1);
    if (ascii::equalsNoCase(coding, "gzip") || ascii::equalsNoCase(coding, "identity")) continue;
    t->unsupportedCoding = true;
    t->codingSize = coding.copy(t->coding, sizeof t->coding);
    t->codingLength = coding.size();
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  startHeadClock(t);
  std::string_view line(data, n);
  constexpr std::string_view kContentEncoding = "content-encoding:";
  if (!t->headDone && ascii::startsWithNoCase(line, kContentEncoding)) {
    checkCodings(line.substr(kContentEncoding.size()), t);
  }
  bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (blank && !t->headDone) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // An interim head's codings say nothing of the body.
    if (code < 200) t->unsupportedCoding = false;
    // Only gzip was asked for. Another coding would be decoded by one
    // libcurl and not by another (the lean one has neither br nor zstd):
    // the transfer fails here, before any of the body is read.
    if (code >= 200 && t->unsupportedCoding) {
      t->abortReason = kUnsupportedCodingReason;
      return 0;
    }
    if (code >= 200) {  // 1xx heads are interim
      t->headDone = true;
      t->headAt = Clock::now();
      // A head that comes late is refused even between two progress calls.
      if (*t->headDeadline && t->headAt > **t->headDeadline) {
        t->headDone = false;
        t->abortReason = kHeadTimeoutReason;
        return 0;
      }
    }
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  Clock::time_point now = Clock::now();
  if (t->headDone) {
    // The body may stall: stop reading it; what came so far is kept.
    if (now - t->headAt <= t->options->bodyTimeout) return 0;
    t->abortReason = "timeout reading the response body";
    return 1;
  }
  curl_off_t handshaken = 0, sent = 0;
  curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent == 0 && t->https && handshaken == 0) {
    if (!t->handshakeFrom && transportUp(*t)) t->handshakeFrom = now;
    if (t->handshakeFrom && now - *t->handshakeFrom > t->options->tlsHandshakeTimeout) {
      t->abortReason = kHandshakeTimeoutReason;
      return 1;
    }
  }
  startHeadClock(t);
  const std::optional<Clock::time_point>& deadline = *t->headDeadline;
  if (deadline && now > *deadline) {
    t->abortReason = kHeadTimeoutReason;
    return 1;
  }
  return 0;
}

// One answer of the chain: a final one, or a redirect to `location`.
struct Hop {
  long status = 0;
  std::string body;
  bool pastLimit = false;
  std::string cutShort;
  std::string location;
};

// Whether OpenSSL's error queue tells of a descriptor limit: a file that
// TLS set-up opens (the trust store) could not be opened for want of one.
// libcurl drops that cause and names only the file.
// Returns EMFILE or ENFILE, or 0 when the queue holds neither.
int openSSLDescriptorShortage() {
  int found = 0;
  // Ends: each call takes one entry off the queue.
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) {
      int reason = ERR_GET_REASON(e);
      if (reason == EMFILE || reason == ENFILE) found = reason;
    }
  }
  return found;
}

// A content coding's name as a message shows it: through the gate, and
// when it went on past the bytes kept, the cut's marker.
std::string shownCodingName(const Transfer& t) {
  std::string shown = outsideText({t.coding, t.codingSize}, kHeaderShown).text();
  if (t.codingLength > t.codingSize) {
    char marker[kCutMarkerRoom];
    shown.append(marker, formatCutMarker(t.codingLength - t.codingSize, marker));
  }
  return shown;
}

// libcurl's texts for failures that it words misleadingly.
std::string reworded(CURLcode code, const Transfer& t, const std::string& reason) {
  // libcurl 7.88 fails a header line that outgrows its 100 KiB buffer with
  // CURLE_OUT_OF_MEMORY and no text of its own. Once the request is out and
  // before the head is complete, buffering the head is what allocates; an
  // allocation that truly fails there is far rarer than such a server.
  curl_off_t sent = 0;
  curl_easy_getinfo(t.handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (code == CURLE_OUT_OF_MEMORY && sent > 0 && !t.headDone) return "response header too long";
  // libcurl 7.88 answers a header line that it cannot store (a folded line
  // with no header before it, a line without a colon) with the code of a
  // bad argument.
  if (code == CURLE_BAD_FUNCTION_ARGUMENT && sent > 0 && !t.headDone) {
    return "malformed response header";
  }
  // Not one socket could be made, so no server was tried at all.
  if (code == CURLE_COULDNT_CONNECT && !t.socketOpened && t.socketErrno != 0) {
    return systemError("cannot create a socket", t.socketErrno).text();
  }
  if (code == CURLE_SSL_CACERT_BADFILE) {
    if (int shortage = openSSLDescriptorShortage(); shortage != 0) {
      return systemError("cannot load the trust store", shortage).text();
    }
  }
  // The proxy said yes to the tunnel, and then the server behind it never
  // finished the handshake: the proxy's answer is the lead to follow.
  if (t.abortReason == kHandshakeTimeoutReason && t.tunnelled) {
    long connectCode = 0;
    curl_easy_getinfo(t.handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return std::string(kHandshakeTimeoutReason) +
           " in the proxy's tunnel, after the proxy answered CONNECT with " +
           std::to_string(connectCode);
  }
  return reason;
}

}  // namespace

HTTPClientOptions HTTPClientOptions::fromEnvironment() {
  HTTPClientOptions o;
  o.proxies = ProxyEnvironment::fromEnvironment();
  o.caFile = environmentValue("SSL_CERT_FILE");
  o.caDir = environmentValue("SSL_CERT_DIR");
  return o;
}

struct HTTPClient::Impl {
  HTTPClientOptions options;
  CURL* handle = nullptr;
  char errors[CURL_ERROR_SIZE] = {};
  SocketTracker sockets;
  std::optional<Clock::time_point> headDeadline;  // of the exchange under way
  SecretTexts secrets;                            // of the exchange under way

  // Why the handle cannot make a safe exchange, when one of its settings
  // could not be made; every exchange then fails with it.
  std::string setupFailure;

  // Sets one option; the first refusal is kept in `*failure`.
  template <typename T>
  void require(CURLoption option, const char* name, std::string* failure, T value) {
    CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK && failure->empty()) {
      *failure = std::string("cannot set ") + name + ": " + curl_easy_strerror(code);
    }
  }
  // Makes the handle anew and sets it up; a failure is kept in setupFailure.
  void makeHandle();
  void setUp();
  Result<Hop> perform(const std::string& url, const std::string* form, size_t maxBody);
  // The URL and the reason may both come from outside: a Location, a
  // server's bytes in libcurl's text.
  Error failure(const std::string& url, std::string_view reason,
                std::initializer_list<std::string_view> quoted = {}) const {
    return Error("Post \"%s\": %s",
                 {outsideURL(url, secrets), outsideReason(reason, quoted, secrets)});
  }
};

HTTPClient::HTTPClient(HTTPClientOptions options) : impl_(std::make_unique<Impl>()) {
  CURLcode global = ensureCurlGlobal();
  impl_->options = std::move(options);
  if (global != CURLE_OK) {
    impl_->setupFailure = std::string("cannot initialize libcurl: ") + curl_easy_strerror(global);
    return;
  }
  impl_->makeHandle();
}

void HTTPClient::Impl::makeHandle() {
  if (handle != nullptr) curl_easy_cleanup(handle);
  setupFailure.clear();
  handle = curl_easy_init();
  if (handle == nullptr) {
    setupFailure = "cannot make a libcurl handle";
    return;
  }
  setUp();
}

// Each setting is checked: the exchange never goes on with a weaker one.
// The option's name goes into the message.
#define OPTION_AND_NAME(option) option, #option

void HTTPClient::Impl::setUp() {
  const HTTPClientOptions& o = options;
  require(OPTION_AND_NAME(CURLOPT_NOSIGNAL), &setupFailure, 1L);
  require(OPTION_AND_NAME(CURLOPT_PROTOCOLS_STR), &setupFailure, "http,https");
  require(OPTION_AND_NAME(CURLOPT_REDIR_PROTOCOLS_STR), &setupFailure, "http,https");
  require(OPTION_AND_NAME(CURLOPT_FOLLOWLOCATION), &setupFailure, 0L);
  require(OPTION_AND_NAME(CURLOPT_CONNECTTIMEOUT_MS), &setupFailure,
          static_cast<long>(o.connectTimeout.count()));
  require(OPTION_AND_NAME(CURLOPT_TCP_KEEPALIVE), &setupFailure, 1L);
  require(OPTION_AND_NAME(CURLOPT_TCP_KEEPIDLE), &setupFailure,
          static_cast<long>(kKeepAlivePeriod.count()));
  require(OPTION_AND_NAME(CURLOPT_TCP_KEEPINTVL), &setupFailure,
          static_cast<long>(kKeepAlivePeriod.count()));
  require(OPTION_AND_NAME(CURLOPT_MAXCONNECTS), &setupFailure, kMaxIdleConnections);
  require(OPTION_AND_NAME(CURLOPT_MAXAGE_CONN), &setupFailure,
          static_cast<long>(kIdleConnectionTimeout.count()));
  require(OPTION_AND_NAME(CURLOPT_ACCEPT_ENCODING), &setupFailure, "gzip");
  require(OPTION_AND_NAME(CURLOPT_HTTP_VERSION), &setupFailure,
          static_cast<long>(CURL_HTTP_VERSION_2TLS));
  require(OPTION_AND_NAME(CURLOPT_USERAGENT), &setupFailure, kUserAgent);
  require(OPTION_AND_NAME(CURLOPT_SSL_VERIFYPEER), &setupFailure, 1L);
  require(OPTION_AND_NAME(CURLOPT_SSL_VERIFYHOST), &setupFailure, 2L);
  require(OPTION_AND_NAME(CURLOPT_PROXY_SSL_VERIFYPEER), &setupFailure, 1L);
  require(OPTION_AND_NAME(CURLOPT_PROXY_SSL_VERIFYHOST), &setupFailure, 2L);
  // SSL_CERT_FILE and SSL_CERT_DIR replace the system's store; without them
  // the store is chosen once, for the life of the client. An https proxy is
  // verified against the same store as the endpoint. libcurl copies the
  // paths.
  TrustStore store{o.caFile, o.caDir};
  if (o.caFile.empty() && o.caDir.empty()) store = systemTrustStore();
  const char* caFile = store.caFile.empty() ? nullptr : store.caFile.c_str();
  const char* caDir = store.caDir.empty() ? nullptr : store.caDir.c_str();
  require(OPTION_AND_NAME(CURLOPT_CAINFO), &setupFailure, caFile);
  require(OPTION_AND_NAME(CURLOPT_CAPATH), &setupFailure, caDir);
  require(OPTION_AND_NAME(CURLOPT_PROXY_CAINFO), &setupFailure, caFile);
  require(OPTION_AND_NAME(CURLOPT_PROXY_CAPATH), &setupFailure, caDir);
  // An empty list: libcurl must not read NO_PROXY itself.
  require(OPTION_AND_NAME(CURLOPT_NOPROXY), &setupFailure, "");
  require(OPTION_AND_NAME(CURLOPT_SUPPRESS_CONNECT_HEADERS), &setupFailure, 1L);
  require(OPTION_AND_NAME(CURLOPT_WRITEFUNCTION), &setupFailure, onBody);
  require(OPTION_AND_NAME(CURLOPT_HEADERFUNCTION), &setupFailure, onHeader);
  require(OPTION_AND_NAME(CURLOPT_XFERINFOFUNCTION), &setupFailure, onProgress);
  require(OPTION_AND_NAME(CURLOPT_NOPROGRESS), &setupFailure, 0L);
  require(OPTION_AND_NAME(CURLOPT_ERRORBUFFER), &setupFailure, errors);
  require(OPTION_AND_NAME(CURLOPT_OPENSOCKETFUNCTION), &setupFailure, onOpenSocket);
  require(OPTION_AND_NAME(CURLOPT_OPENSOCKETDATA), &setupFailure, &sockets);
  require(OPTION_AND_NAME(CURLOPT_CLOSESOCKETFUNCTION), &setupFailure, onCloseSocket);
  require(OPTION_AND_NAME(CURLOPT_CLOSESOCKETDATA), &setupFailure, &sockets);
}

HTTPClient::~HTTPClient() {
  if (impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

void HTTPClient::closeIdleConnections() {
  // The handle's connection cache goes with the handle alone. Without a
  // handle there is nothing to close, and the reason stays.
  if (impl_->handle != nullptr) impl_->makeHandle();
}

Result<Hop> HTTPClient::Impl::perform(const std::string& url, const std::string* form,
                                      size_t maxBody) {
  CurlURL parsed(curl_url());
  CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    return Error("parse \"%s\": %s",
                 {outsideURL(url, secrets), outsideReason(curl_url_strerror(uc), {}, secrets)});
  }
  Target target{part(parsed.get(), CURLUPART_SCHEME), part(parsed.get(), CURLUPART_HOST),
                std::atoi(part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str())};
  if (target.scheme != "http" && target.scheme != "https") {
    return failure(url, "unsupported protocol scheme \"" + target.scheme + "\"");
  }
  std::string proxy = proxyFor(options.proxies, target.scheme, target.host, target.port);

  Transfer t;
  t.options = &options;
  t.handle = handle;
  t.https = target.scheme == "https";
  t.tunnelled = t.https && (ascii::startsWithNoCase(proxy, "http://") ||
                            ascii::startsWithNoCase(proxy, "https://"));
  t.maxBody = maxBody;
  t.body.reserve(maxBody);
  t.headDeadline = &headDeadline;
  // No "Accept: */*" and no "Expect: 100-continue": the request carries
  // only the headers it needs.
  Slist headers(appendHeader(nullptr, "Accept:"));
  // After `t` and `headers`, so that it runs before they go.
  RequestPointersReset reset(handle, &sockets);
  std::string refused;
  require(OPTION_AND_NAME(CURLOPT_URL), &refused, url.c_str());
  require(OPTION_AND_NAME(CURLOPT_PROXY), &refused, proxy.c_str());
  require(OPTION_AND_NAME(CURLOPT_WRITEDATA), &refused, &t);
  require(OPTION_AND_NAME(CURLOPT_HEADERDATA), &refused, &t);
  require(OPTION_AND_NAME(CURLOPT_XFERINFODATA), &refused, &t);
  if (form != nullptr) {
    appendHeader(headers.get(), "Expect:");
    appendHeader(headers.get(), "Content-Type: application/x-www-form-urlencoded");
    require(OPTION_AND_NAME(CURLOPT_POST), &refused, 1L);
    require(OPTION_AND_NAME(CURLOPT_POSTFIELDS), &refused, form->data());
    require(OPTION_AND_NAME(CURLOPT_POSTFIELDSIZE_LARGE), &refused,
            static_cast<curl_off_t>(form->size()));
  } else {
    require(OPTION_AND_NAME(CURLOPT_HTTPGET), &refused, 1L);
  }
  require(OPTION_AND_NAME(CURLOPT_HTTPHEADER), &refused, headers.get());
  if (!refused.empty()) return failure(url, refused);
  errors[0] = '\0';
  t.start = Clock::now();
  sockets.current = &t;
  // Only this transfer's own errors, so that a cause read from it is its own.
  ERR_clear_error();
  CURLcode code = curl_easy_perform(handle);

  std::string reason = t.abortReason != nullptr ? std::string(t.abortReason)
                       : errors[0] != '\0'      ? std::string(errors)
                                                : std::string(curl_easy_strerror(code));
  if (t.abortReason == kUnsupportedCodingReason) {
    reason += " " + shownCodingName(t);
  }
  if (!t.headDone) {
    if (code == CURLE_OK) reason = "no response";
    return failure(url, reworded(code, t, reason), {url, proxy});
  }
  Hop hop;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.body = std::move(t.body);
  hop.pastLimit = t.pastLimit;
  // Stopping at the limit is no failure of the transfer.
  if (code != CURLE_OK && !t.pastLimit) hop.cutShort = redactURLsIn(reason, {url, proxy});
  char* location = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    hop.location = location;
  }
  return hop;
}

Result<HTTPAnswer> HTTPClient::postForm(const std::string& url, const std::string& form,
                                        size_t maxBody, SecretTexts secrets) {
  impl_->secrets = secrets;
  // Ends with the exchange: the texts are the caller's.
  struct SecretsReset {
    Impl* impl;
    ~SecretsReset() { impl->secrets = {}; }
  } reset{impl_.get()};
  if (!impl_->setupFailure.empty()) return impl_->failure(url, impl_->setupFailure);
  RedirectRequest request{url, true, 1};
  impl_->headDeadline.reset();
  // Ends: the policy follows no more than kMaxRequestsInARow requests.
  for (;;) {
    Result<Hop> hop = impl_->perform(request.url, request.carriesForm ? &form : nullptr, maxBody);
    if (!hop.ok()) return hop.error();
    Hop& h = hop.value();
    RedirectStep step = decideRedirect(request, h.status, h.location);
    switch (step.kind) {
      case RedirectStep::Kind::kFinal:
        return HTTPAnswer{h.status, std::move(h.body), h.pastLimit, std::move(h.cutShort)};
      case RedirectStep::Kind::kRefuse:
        return impl_->failure(step.refusedURL, step.reason);
      case RedirectStep::Kind::kFollow:
        request = std::move(step.next);
        break;
    }
  }
}

#undef OPTION_AND_NAME

HTTPClient& processHTTPClient() {
  (void)ensureCurlGlobal();  // a failure shows at the client's first request
  static HTTPClient client(HTTPClientOptions::fromEnvironment());
  return client;
}

}  // namespace tokenkeeper
