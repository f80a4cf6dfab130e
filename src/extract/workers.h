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
// Ordering: a member whose name, or a parent of it, is still being
// written, or whose name is a parent of a file still being written, waits
// for those jobs; a hard link waits for those of its target's name too.
// Links, directories, FIFOs and devices reached through a symbolic link
// (two names could then be one file), other kinds of member and a member
// the pool cannot take wait for all jobs. A directory's pending metadata
// that falls due is queued after the jobs before it (and its name counts
// as being written), and applied by a worker of its own once they are
// done, unless the member that made it due may replace the directory or
// land in it. Under -v the listing lines of later members are held
// until the jobs before them have reported.
#pragma once

#include <memory>

struct delayed_set_stat;

// Whether the pool runs in this extraction (parallel_workers, not
// --absolute-names, not --backup).
bool extract_workers_active();

// Start the pool (from extr_init); does nothing when it is not to run.
void extract_workers_start();

// What a member touches besides its own name, which tells which jobs it
// waits for.
enum class member_reach {
  everything,   // may touch anything: waits for every job
  file,         // a regular file: its name (the pool checks how it is reached)
  name,         // a directory, link, FIFO or device: its name and the
                // names below it; waits for all when reached through links
  name_target,  // a hard link: that and its target's name too
};

// Once the current member's name is final and before anything touches the
// file system for it: wait for the jobs it could meet. link_target: the
// target of a hard link (member_reach::name_target).
void extract_workers_before_member(const char *file_name, member_reach reach,
                                   const char *link_target = nullptr);

// Hand the current regular member to a worker. True when taken: its data
// has been consumed and everything about it is done or will be reported
// when it retires. False: nothing was consumed, extract it on this thread
// (every job it could meet has retired).
bool extract_workers_take(char *file_name, int typeflag);

// Hand the current hard link member (not a placeholder) to a worker. True
// when taken: it is made, or done again and reported when it retires.
// False: make it on this thread (every job it could meet has retired).
bool extract_workers_link(char *file_name);

// A directory's pending metadata, due now: when it can wait for the jobs
// in flight, it is taken (*data null afterwards) and applied once the jobs
// before it are done (its messages when it retires); a member inside the
// directory, or of its name, waits for that. False: apply it now.
bool extract_workers_defer(std::unique_ptr<delayed_set_stat> *data);

// Retire every job (its messages reported).
void extract_workers_wait_all();

// The run ends on a signal: jobs not started are dropped, those running
// finish, the directory metadata queued among them is applied.
void extract_workers_cancel();

// Retire every job and end the threads (at the end of extraction, also
// when it ends fatally).
void extract_workers_stop();
