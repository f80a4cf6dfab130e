// What the record buffer needs from multi-volume handling, volume labels,
// checkpoints and verification. The record buffer calls these at record
// boundaries and at open and close; their subsystems define them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "src/io/checkpoint.h"  // checkpoint_run, once per record transfer

// The member that a volume switch interrupts, as it stood at the last
// complete record (empty name: none).
extern std::string real_s_name;
extern off_t real_s_totsize;
extern off_t real_s_sizeleft;

// After every complete record: copy save_name/save_totsize/save_sizeleft
// into the real_s_* values (only with --multi-volume).
void multi_volume_sync();
// Open the next volume for reading and check its continuation; false when
// it must be asked for again.
bool try_new_volume();
// The volume filled up while writing a record of level bytes, count of
// which were written: open the next volume and carry the rest over.
void zyn_flush_write_next_volume(std::size_t level, std::size_t count);
// -V at the start of writing / reading.
void write_volume_label();
void match_volume_label();

// The number of the current volume counting earlier runs: loaded from and
// saved to the --volno-file.
extern int global_volno;
void init_volume_number();
void closeout_volume_number();

// The verification pass of --verify, run by close_archive. Comparison lies
// above the record buffer, so the driver installs compare's verify_volume
// here before any operation runs.
extern void (*verify_volume_hook)();
