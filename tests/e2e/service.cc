#include "e2e/service.h"

#include <signal.h>

#include <regex>
#include <thread>

namespace tokenkeeper::testing {

Service::Service(const StandIn& standIn) {
  env = {{"PATH", "/usr/bin:/bin"},
         {"TOKEN_URL", standIn.url()},
         {"ISSUER", standIn.options().issuer},
         {"USER_ID", standIn.options().userID},
         {"KEY_FILE", TestKeys::first().keyPath()},
         {"OUT", outPath()}};
  if (standIn.options().tls) env["SSL_CERT_FILE"] = TestCA::get().caPath();
}

std::vector<std::string> Service::argv() const {
  std::vector<std::string> argv = launcher;
  argv.push_back(tokenkeeperPath());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessOptions Service::options() const {
  ProcessOptions options;
  options.env = env;
  options.cwd = dir_.path();
  options.closeStandardDescriptors = closeStandardDescriptors;
  options.controllingTerminal = controllingTerminal;
  return options;
}

ProcessResult Service::runToExit(std::chrono::milliseconds timeout) {
  ProcessOptions run = options();
  run.timeout = timeout;
  return runProcess(argv(), run);
}

bool Service::startAndWaitForLines(size_t count, std::chrono::milliseconds timeout) {
  child_ = std::make_unique<Child>(argv(), options(), dir_.join("stdout"), dir_.join("stderr"));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lines().size() >= count) return true;
    ProcessResult r;
    if (child_->wait(std::chrono::milliseconds(0), &r)) return lines().size() >= count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> Service::lines() const { return withoutDates(stderrText()); }

void Service::stop() {
  if (child_ == nullptr) return;
  child_->killAll();
  child_->wait(std::chrono::seconds(5), nullptr);
}

void Service::signal(int sig) {
  if (child_ != nullptr) child_->kill(sig);
}

bool Service::waitForExit(std::chrono::milliseconds timeout, ProcessResult* result) {
  return child_ != nullptr && child_->wait(timeout, result);
}

std::vector<std::string> withoutDates(const std::string& err) {
  static const std::regex kPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) break;  // a partial line is not a line yet
    std::string line = err.substr(start, end - start);
    if (line.size() >= 20 && std::regex_match(line.substr(0, 20), kPrefix)) {
      lines.push_back(line.substr(20));
    } else {
      lines.push_back("!" + line);
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace tokenkeeper::testing
