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
         {"KEY_FILE", TestKeys::Default().keyPath()},
         {"OUT", outPath()}};
  if (standIn.options().tls) env["SSL_CERT_FILE"] = TestCA::Get().caPath();
}

std::vector<std::string> Service::Argv() const {
  std::vector<std::string> argv = launcher;
  argv.push_back(TokenkeeperPath());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessOptions Service::Options() const {
  ProcessOptions options;
  options.env = env;
  options.cwd = dir_.path();
  options.closeStandardDescriptors = closeStandardDescriptors;
  return options;
}

ProcessResult Service::RunToExit(std::chrono::milliseconds timeout) {
  ProcessOptions options = Options();
  options.timeout = timeout;
  return RunProcess(Argv(), options);
}

bool Service::StartAndWaitForLines(size_t lines, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = Argv();
  ProcessOptions options = Options();
  child_ = std::make_unique<Child>(argv, options, dir_.Join("stdout"), dir_.Join("stderr"));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Lines().size() >= lines) return true;
    ProcessResult r;
    if (child_->Wait(std::chrono::milliseconds(0), &r)) return Lines().size() >= lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> Service::Lines() const { return WithoutDates(Stderr()); }

void Service::Stop() {
  if (child_ == nullptr) return;
  child_->Kill(SIGKILL);
  child_->Wait(std::chrono::seconds(5), nullptr);
}

void Service::Signal(int sig) {
  if (child_ != nullptr) child_->Kill(sig);
}

bool Service::WaitForExit(std::chrono::milliseconds timeout, ProcessResult* result) {
  return child_ != nullptr && child_->Wait(timeout, result);
}

std::vector<std::string> WithoutDates(const std::string& err) {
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
