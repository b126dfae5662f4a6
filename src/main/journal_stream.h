// Whether standard error is a stream to the journal: systemd then sets
// JOURNAL_STREAM to "DEVICE:INODE" of that stream, both decimal. The
// variable is inherited by children whose standard error goes elsewhere,
// so only a match with descriptor 2 itself counts.
//
// Thread safety: reads the environment; call at start-up.
#ifndef TOKENKEEPER_MAIN_JOURNAL_STREAM_H_
#define TOKENKEEPER_MAIN_JOURNAL_STREAM_H_

#include <cstdint>
#include <string_view>

namespace tokenkeeper {

// Whether `value`, as JOURNAL_STREAM gives it, names the file with
// `device` and `inode`; a value that does not have the form names none.
bool journalStreamNames(std::string_view value, uint64_t device, uint64_t inode);

// Whether JOURNAL_STREAM names standard error.
bool standardErrorIsJournal();

}  // namespace tokenkeeper

#endif  // TOKENKEEPER_MAIN_JOURNAL_STREAM_H_
