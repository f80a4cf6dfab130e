// The header reader and the member loop: turning the block stream of an
// archive into members, selecting them by name, date and exclusion, and
// stepping over the data of those not wanted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "src/core/tar.h"
#include "src/names/transform.h"
#include "src/core/numbers.h"

// How read_header treats 'x', 'X', 'g', 'K' and 'L' headers.
enum read_header_mode {
  READ_AUTO = 0,      // consume and apply them; return only on a real header
  READ_X_RAW = 1,     // return HDR_SUCCESS_EXTENDED, header left unconsumed
  READ_X_GLOBAL = 2,  // as READ_AUTO, but return after a global header
};

// Kinds of names handed to transform_member_name: XFORM_MEMBER_NAME,
// XFORM_HARDLINK_TARGET, XFORM_SYMLINK_TARGET (src/names/transform.h).

// The long-name and long-link members of the last member: the header block
// followed by the data blocks as read and a NUL (empty when there was
// none; size() - 1 is blocks * BLOCKSIZE), and the blocks each occupied,
// header included. They stay valid until the next real header is read.
extern std::string recent_long_name;
extern std::size_t recent_long_name_blocks;
extern std::string recent_long_link;
extern std::size_t recent_long_link_blocks;
// A copy of the last global extended header block, null until one is seen.
extern std::unique_ptr<block> recent_global_header;

// Read one logical header into info and point *return_block at its block in
// the record buffer. The header block itself is left unconsumed.
enum read_header read_header(block **return_block, tar_stat *info,
                             read_header_mode mode);

// Decode the fields of a header already read into st; the detected format
// goes to *format_pointer. do_user_group: map uname/gname to local ids.
void decode_header(block *header, tar_stat *st, archive_format_t *format_pointer,
                   bool do_user_group);

// Apply the user's transformations to *name, then sanitising and
// --strip-components by kind. True when a transformation applied.
bool transform_member_name(std::string *name, int type);

// The member loop shared by listing, extraction and comparison.
void read_and(void (*do_something)());

// After a block that is no header (already marked used): "This does not
// look like a tar archive" when nothing was read before, "Skipping to next
// header" unless the previous block was bad too.
void report_bad_header(enum read_header prev_status);

// Skip the data of the current member (nothing when already consumed).
void skip_member();
// Skip size bytes of member data; a premature end is fatal.
void skip_file(off_t size);

// Return every piece of reading state a run leaves behind to its state at
// program start: the record buffer and read-ahead, the archive descriptor,
// the compression found by detection, the once-per-run warnings, the long
// names and the global extended-header records. For harnesses that run
// many archives in one process, also after a run ended through
// exit_jump_hook.
void reset_read_state();

// --test-label.
void test_archive_label();
