// The service's log: one line per message on standard error, headed by the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Only start-up and the
// refresh loop log; lower layers return errors instead.
//
// One message is one line: the message is escaped as the gate for outside
// text escapes (common/outside_text.h: line feeds, controls, bytes that are
// not UTF-8, the characters that change how a line reads), so that no text
// can end the line, forge another or drive a terminal, and the line is
// valid UTF-8. No line is longer than kMaxLogLine bytes, its priority,
// date and line feed included: a longer message is cut and ends in
// "... (N more bytes)", so that journald (LineMax 48K by default) never
// splits it into a second entry whose first bytes someone else chose.
//
// Thread safety: each line is written with a single write(2), so lines
// from different threads never interleave.
//
// Where standard error is the journal, start-up turns on priorities: each
// line then begins with the syslog priority that journald reads and strips
// (sd-daemon(3)), "<3>" for a fatal line and "<6>" for the others.
// Elsewhere the bytes are the line alone.
//
// logLine and logErrorLine allocate no memory, so they still report when
// the process has run out of it.
#ifndef TOKENKEEPER_COMMON_LOG_H_
#define TOKENKEEPER_COMMON_LOG_H_

#include <cstddef>
#include <string_view>

namespace tokenkeeper {

inline constexpr size_t kMaxLogLine = 32768;

// Turns the priority prefixes on or off; call once at start-up, before any
// other thread exists. Off until then.
void setJournalPriorities(bool on);

// Writes `message`, escaped as above, as one log line.
void logLine(std::string_view message);

// Writes `message` as one log line at the fatal line's priority; the
// caller ends the process.
void logErrorLine(std::string_view message);

// Writes `bytes` to standard error as they are, retrying short writes
// (the usage text and the command line's errors, which are no log lines).
void writeStderr(std::string_view bytes);

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_COMMON_LOG_H_
