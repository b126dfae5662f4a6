// What the process arranges for itself before it reads its settings: no
// death by a log reader that goes away, open standard descriptors, no core
// image of its memory, no library told to write its secrets or load code,
// and an end on SIGTERM and SIGINT also when it is the first process of a
// PID namespace.
//
// Thread safety: call from main, before any other thread exists.
#ifndef TOKENKEEPER_MAIN_PROCESS_SETUP_H_
#define TOKENKEEPER_MAIN_PROCESS_SETUP_H_

#include "common/error.h"

namespace tokenkeeper {

// Ignores SIGPIPE, so that a standard error whose reader has gone (a log
// shipper that restarts, `| head -1`) makes a log write fail with EPIPE,
// which drops the line, instead of ending the process. A socket whose peer
// has gone fails the same way, which libcurl reports as an error.
void ignoreBrokenPipe();

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so
// that no file or socket opened later takes one of their numbers and
// receives the log. Call before anything else opens a file. The error is
// "open /dev/null: " and the system's reason.
Status openStandardDescriptors();

// Makes the process non-dumpable and sets its core file size limit to 0:
// no core file, and no ptrace or /proc/PID/mem access by other processes
// of the same user. The key it holds stays in it. The error is the failing
// call's: "prctl PR_SET_DUMPABLE: " or "setrlimit RLIMIT_CORE: " and the
// system's reason.
Status forbidCoreDumps();

// Removes from the environment, before libcurl and OpenSSL read it, the
// variables that make them write the TLS secrets of every connection
// (libcurl's SSLKEYLOGFILE) or load code and settings from elsewhere
// (OpenSSL's OPENSSL_CONF, OPENSSL_CONF_INCLUDE, OPENSSL_ENGINES,
// OPENSSL_MODULES) or write its internals (OPENSSL_TRACE, in a build with
// tracing). The trust store's SSL_CERT_FILE and SSL_CERT_DIR stay.
void clearLibraryEnvironment();

// When the process is the first of its PID namespace (a container's first
// process), the kernel ignores any signal left at its default action, so
// SIGTERM and SIGINT would be dropped. There, and only there, they get a
// handler that ends the process at once with status 128 + the signal's
// number, as a shell reports a death by that signal. Elsewhere the default
// action stays.
void endOnTerminationSignalsAsInit();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_PROCESS_SETUP_H_
