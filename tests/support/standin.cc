#include "support/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tokenkeeper::testing {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(10);

ProcessOptions toolOptions() {
  ProcessOptions o;
  o.env = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"LC_ALL", "C.UTF-8"}};
  return o;
}

void runOrThrow(const std::vector<std::string>& argv) {
  ProcessResult r = runProcess(argv, toolOptions());
  if (r.exitStatus != 0) {
    throw std::runtime_error(argv[0] + " failed (status " + std::to_string(r.exitStatus) +
                             "): " + r.err);
  }
}

void stop(Child& child) {
  child.kill(SIGTERM);
  if (!child.wait(kStopTimeout, nullptr)) child.kill(SIGKILL);
  child.wait(kStopTimeout, nullptr);
}

bool exited(Child& child, std::string* why) {
  ProcessResult r;
  if (!child.wait(std::chrono::milliseconds(0), &r)) return false;
  *why = r.signal != 0 ? "killed by signal " + std::to_string(r.signal)
                       : "exited with status " + std::to_string(r.exitStatus);
  return true;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

StandInRequest parseRequest(const nlohmann::json& j) {
  StandInRequest r;
  r.n = j.at("n").get<int>();
  r.method = j.at("method").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.target = j.at("target").get<std::string>();
  r.proxied = j.at("proxied").get<bool>();
  for (const auto& h : j.at("headers")) {
    r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  }
  r.body = j.at("body").get<std::string>();
  r.verified = j.at("verified").get<bool>();
  if (j.at("why").is_string()) r.why = j.at("why").get<std::string>();
  if (j.at("token").is_string()) r.token = j.at("token").get<std::string>();
  r.connection = j.at("connection").get<int>();
  r.clientPort = j.at("client_port").get<int>();
  r.mono = j.at("mono").get<double>();
  r.wall = j.at("wall").get<double>();
  return r;
}

}  // namespace

TestKeys::TestKeys()
    : keyPath_(dir_.join("key.pem")),
      pkcs1Path_(dir_.join("key-pkcs1.pem")),
      pubPath_(dir_.join("pub.pem")) {
  runOrThrow({kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
              keyPath_});
  runOrThrow({kOpenssl, "rsa", "-in", keyPath_, "-traditional", "-out", pkcs1Path_});
  runOrThrow({kOpenssl, "pkey", "-in", keyPath_, "-pubout", "-out", pubPath_});
}

const TestKeys& TestKeys::first() {
  static const TestKeys kKeys;
  return kKeys;
}

const TestKeys& TestKeys::second() {
  static const TestKeys kKeys;
  return kKeys;
}

std::string providerKeyFile(const std::string& pem, const std::string& keyID,
                            const std::string& userID) {
  return nlohmann::json{{"type", "serviceaccount"},
                        {"keyId", keyID},
                        {"key", pem},
                        {"expirationDate", "2030-01-01T00:00:00Z"},
                        {"userId", userID}}
      .dump();
}

TestCA::TestCA() { runOrThrow({sourceDir() + "/tools/make_test_ca.sh", dir_.path()}); }

const TestCA& TestCA::get() {
  static const TestCA kCA;
  return kCA;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> StandInRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

StandIn::StandIn(StandInOptions options) : options_(std::move(options)) {
  const std::string publicKey =
      options_.publicKeyPath.empty() ? TestKeys::first().pubPath() : options_.publicKeyPath;
  std::vector<std::string> argv = {kPython,         sourceDir() + "/tools/standin_idp.py",
                                   "--bind",        options_.bind,
                                   "--port-file",   dir_.join("port"),
                                   "--request-log", dir_.join("requests.jsonl"),
                                   "--public-key",  publicKey,
                                   "--issuer",      options_.issuer,
                                   "--user-id",     options_.userID,
                                   "--expires-in",  options_.expiresIn};
  if (options_.tls) {
    const TestCA& ca = TestCA::get();
    argv.insert(argv.end(), {"--tls-cert", ca.certPath(options_.tlsCert), "--tls-key",
                             ca.keyPath(options_.tlsCert)});
  }
  if (!options_.script.empty()) {
    writeFileOrDie(dir_.join("script.json"), options_.script);
    argv.insert(argv.end(), {"--script", dir_.join("script.json")});
  }
  if (!options_.defaultAction.empty()) {
    argv.insert(argv.end(), {"--default-action", options_.defaultAction});
  }
  if (options_.maxSeconds > 0) {
    argv.insert(argv.end(), {"--max-seconds", std::to_string(options_.maxSeconds)});
  }
  for (const auto& [kid, path] : options_.keys) {
    argv.insert(argv.end(), {"--key", std::string(kid).append("=").append(path)});
  }
  if (options_.handshakeDelay > 0) {
    argv.insert(argv.end(), {"--handshake-delay", std::to_string(options_.handshakeDelay)});
  }
  if (options_.tunnelHandshakeDelay > 0) {
    argv.insert(argv.end(),
                {"--tunnel-handshake-delay", std::to_string(options_.tunnelHandshakeDelay)});
  }
  if (options_.proxy) argv.push_back("--proxy");
  if (options_.tunnel) {
    argv.insert(argv.end(), {"--tunnel-cert", TestCA::get().certPath(), "--tunnel-key",
                             TestCA::get().keyPath()});
  }

  child_ = std::make_unique<Child>(argv, toolOptions(), dir_.join("stdout"), dir_.join("stderr"));
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    std::string text = readFileOrEmpty(dir_.join("port"));
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    std::string why;
    if (exited(*child_, &why) || std::chrono::steady_clock::now() >= deadline) {
      if (why.empty()) why = "did not listen within 10 s";
      stop(*child_);
      throw std::runtime_error("standin_idp " + why + ": " + stderrText());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

StandIn::~StandIn() { stop(*child_); }

std::string StandIn::url(const std::string& path) const {
  std::string host =
      options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind;
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
         path;
}

std::vector<StandInRequest> StandIn::requests() const {
  std::vector<StandInRequest> out;
  std::istringstream in(readFileOrEmpty(dir_.join("requests.jsonl")));
  std::string line;
  // A line without its final newline is still being written.
  while (std::getline(in, line) && !in.eof()) {
    out.push_back(parseRequest(nlohmann::json::parse(line)));
  }
  return out;
}

bool StandIn::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

NginxH2::NginxH2(int upstreamPort) {
  // The free port may be taken between the probe and nginx's bind; retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(upstreamPort)) return;
  }
  throw std::runtime_error("nginx did not start: " + readFileOrEmpty(dir_.join("error.log")) +
                           readFileOrEmpty(dir_.join("stderr")));
}

bool NginxH2::start(int upstreamPort) {
  const TestCA& ca = TestCA::get();
  port_ = freePort();
  const std::string d = dir_.path();
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  access_log " << d << "/access.log;\n"
       << "  client_body_temp_path " << d << "/body;\n"
       << "  proxy_temp_path " << d << "/proxy;\n"
       << "  fastcgi_temp_path " << d << "/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/uwsgi;\n"
       << "  scgi_temp_path " << d << "/scgi;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
       << "    ssl_certificate " << ca.certPath() << ";\n"
       << "    ssl_certificate_key " << ca.keyPath() << ";\n"
       << "    location / {\n"
       << "      proxy_pass http://127.0.0.1:" << upstreamPort << ";\n"
       << "      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_buffering off;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  writeFileOrDie(dir_.join("nginx.conf"), conf.str());
  child_ = std::make_unique<Child>(
      std::vector<std::string>{kNginx, "-p", d, "-c", dir_.join("nginx.conf"), "-e",
                               dir_.join("error.log")},
      toolOptions(), dir_.join("stdout"), dir_.join("stderr"));
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    std::string why;
    if (exited(*child_, &why)) {
      child_.reset();
      return false;
    }
    if (accepts(port_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(*child_);
      child_.reset();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

NginxH2::~NginxH2() {
  if (child_) stop(*child_);
}

std::string NginxH2::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tokenkeeper::testing
