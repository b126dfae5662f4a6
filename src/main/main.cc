// tokenkeeper: keeps a fresh OAuth 2.0 access token in a file. Start-up reads
// the settings once; the refresh loop then mints for ever, or until a mint
// fails and the process ends with status 1.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "main/fatal_exception.h"
#include "main/journal_stream.h"
#include "main/process_setup.h"
#include "main/refresh_loop.h"
#include "main/service_notifier.h"
#include "main/settings.h"
#include "sandbox/confinement.h"
#include "token_file/token_file.h"

int main(int argc, char** argv) {
  using namespace tokenkeeper;
  // Before any line is written: a closed log pipe must not end the process.
  ignoreBrokenPipe();
  // First of all: until 0, 1 and 2 are open, any file or socket may take
  // one of their numbers and receive the log.
  if (Status opened = openStandardDescriptors(); !opened.ok()) {
    fatal(Error::wrap("cannot open the standard descriptors: %w", opened.error()).text());
  }
  // Before libcurl or OpenSSL reads the environment.
  clearLibraryEnvironment();
  // Decided once: the journal reads each line's priority from its head.
  setJournalPriorities(standardErrorIsJournal());
  if (Status forbidden = forbidCoreDumps(); !forbidden.ok()) {
    fatal(Error::wrap("cannot forbid core dumps: %w", forbidden.error()).text());
  }
  endOnTerminationSignalsAsInit();
  installTerminateHandler();

  config c;
  std::vector<settings::Flag> flags = settings::makeFlags(c);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "tokenkeeper";

  Result<settings::CommandLine> parsed = settings::parseFlags(args, flags);
  if (!parsed.ok()) {
    writeStderr(parsed.error().text() + "\n" + settings::usageText(program, flags));
    return 2;
  }
  if (parsed.value() == settings::CommandLine::kHelp) {
    writeStderr(settings::usageText(program, flags));
    return 0;
  }
  if (!settings::hasRequiredSettings(c)) fatal(settings::kRequiredMessage);
  // Made and connected before the confinement, after which no UNIX socket
  // can be made and no address given to a send.
  ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
  // Before the first request and before libcurl's resolver starts a thread;
  // whatever the system refuses is left out without a word.
  confine(publicationDirectory(c.outPath));
  runRefreshLoop(c, notifier);
}
