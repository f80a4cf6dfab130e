// Multi-volume archives as the record buffer sees them: closing a full or
// exhausted volume and opening the next (from the -f list, an info script
// or the operator), the bookkeeping of the member a switch interrupts, the
// volume numbers, and the label text rules. Reading and writing the headers
// that tie volumes together needs the header reader and writer, which lie
// above; the volume layer (src/volume) installs them as hooks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/io/checkpoint.h"  // checkpoint_run, once per record transfer

// The member that a volume switch interrupts, as it stood at the last
// complete record (empty name: none).
extern std::string real_s_name;
extern off_t real_s_totsize;
extern off_t real_s_sizeleft;

// What the continuation header of the volume just opened says (set by the
// volume layer, and by the "ZYN.volume." records of a pax global header),
// and the label read from the current volume.
extern std::string volume_label;
extern std::string continued_file_name;
extern std::uintmax_t continued_file_size;
extern std::uintmax_t continued_file_offset;

// Number of the current volume in this run (used in labels).
extern int volno;
// The number of the current volume counting earlier runs: loaded from and
// saved to the --volno-file; used in prompts and given to the info script.
extern int global_volno;
void init_volume_number();
void closeout_volume_number();
// One more volume; "Volume number overflow" past the int range.
void increase_volume_number();

// After every complete record (only with --multi-volume): reading, copy
// save_name/save_totsize/save_sizeleft into the real_s_* values; writing,
// the member whose data holds the first block not yet on a volume.
void multi_volume_sync();
// Writing with --multi-volume: a member's data of size bytes starts at the
// current block (mv_begin), its size became known late (mv_total_size),
// a new archive begins (open_archive).
void mv_note_member(const std::string &name, off_t size);
void mv_note_total_size(off_t size);
void mv_forget_members();

// Close the current volume and open the next one in the given access mode.
// False during the verification pass (nothing is switched there).
bool new_volume(int mode);
// Keep the working directory in which the first volume is opened: later
// volumes are opened there even after -C moved the process.
void remember_first_volume_dir();
// Open the next volume for reading and check its continuation; false when
// it must be asked for again.
bool try_new_volume();
// The volume filled up while writing a record of level bytes, count of
// which were written: open the next volume and carry the rest over.
void zyn_flush_write_next_volume(std::size_t level, std::size_t count);
// -V at the start of writing / reading.
void write_volume_label();
void match_volume_label();

// The -V text as a glob pattern against a label; with -M a label with the
// numbering suffix matches by what precedes it.
bool check_label_pattern(const char *label);
// "Daily Volume 12" -> "Daily"; empty when the label has no numbering
// suffix with text before it.
std::string drop_volume_label_suffix(const std::string &label);

// The header work of a volume switch, installed by the volume layer.
struct volume_hooks {
  // The first record of a newly opened volume is in the buffer: read its
  // label, continuation or global header (setting volume_label and the
  // continued_file_* values); false refuses the volume.
  bool (*read_volume_headers)();
  // A new volume is open for writing and empty: write the numbered label,
  // the continuation of real_s_name and, in pax, the part header.
  void (*write_volume_headers)();
  // -V at the start of writing, and at the start of reading.
  void (*write_label)();
  void (*match_label)();
};
extern volume_hooks volume_hook;

// The verification pass of --verify, run by close_archive. Comparison lies
// above the record buffer, so the driver installs compare's verify_volume
// here before any operation runs.
extern void (*verify_volume_hook)();
// Run just before the verification pass when set: extraction finishes its
// delayed work (directory modes and times, links) there, so that the pass
// compares the files as they will be left.
extern void (*before_verify_hook)();
