// Regular files created and filled by worker threads while the main thread
// goes on reading the archive.
//
// The main thread does everything else: it reads each header, applies the
// overwrite policy and the safety checks, resolves the member's parent
// directory beneath the root, and copies the member's data from the record
// buffer into a job buffer. A worker then opens the file at that parent's
// descriptor, writes the data, sets the metadata through the descriptor and
// closes it, recording what failed instead of reporting it. The main thread
// retires the jobs in archive order and reports their failures through the
// very calls a run on one thread makes, so that the messages, their order
// and the exit status do not change. A job whose open failed in a way the
// single-threaded path would recover from (a file in the way, a missing
// parent) is done again on the main thread when it retires, by that path,
// from the buffered data.
//
// Ordering: a file or directory member whose name, or a parent of it, is
// still being written, or whose name is a parent of a file still being
// written, waits for those jobs; every other kind of member and a member
// the pool cannot take wait for all jobs. A directory's pending metadata
// that falls due is queued after the jobs before it (and its name counts
// as being written). Under -v the listing lines of later members are held
// until the jobs before them have reported.
#pragma once

#include <memory>

struct delayed_set_stat;

// Whether the pool runs in this extraction (parallel_workers, not
// --absolute-names, not --backup).
bool extract_workers_active();

// Start the pool (from extr_init); does nothing when it is not to run.
void extract_workers_start();

// Once the current member's name is final and before anything touches the
// file system for it: wait for the jobs it could meet. by_name: the member
// is a file or a directory, which touches only its own name.
void extract_workers_before_member(const char *file_name, bool by_name);

// Hand the current regular member to a worker. True when taken: its data
// has been consumed and everything about it is done or will be reported
// when it retires. False: nothing was consumed, extract it on this thread.
bool extract_workers_take(char *file_name, int typeflag);

// A directory's pending metadata, due now: when it can wait for the jobs
// in flight, it is taken (*data null afterwards) and applied when the jobs
// before it have retired; a member inside the directory, or of its name,
// waits for that. False: apply it now.
bool extract_workers_defer(std::unique_ptr<delayed_set_stat> *data);

// Retire every job (its messages reported).
void extract_workers_wait_all();

// The run ends on a signal: jobs not started are dropped, those running
// finish, the directory metadata queued among them is applied.
void extract_workers_cancel();

// Retire every job and end the threads (at the end of extraction, also
// when it ends fatally).
void extract_workers_stop();
