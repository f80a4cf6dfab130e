// EXTENSION POINT(multi-volume): placeholders for the multi-volume and label
// hooks of the record buffer, until their subsystems land. Each ends with
// a clear error where it would be needed, so that nothing is silently
// skipped; whoever builds one removes its placeholder in the same change.
#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/volume.h"

std::string real_s_name;
off_t real_s_totsize;
off_t real_s_sizeleft;

void multi_volume_sync() {
  if (!multi_volume_option) return;
  real_s_name = save_name;
  real_s_totsize = save_totsize;
  real_s_sizeleft = save_sizeleft;
}

bool try_new_volume() { fatal_msg(0, "Multi-volume archives are not supported yet"); }

void zyn_flush_write_next_volume(std::size_t, std::size_t) {
  fatal_msg(0, "Multi-volume archives are not supported yet");
}

void write_volume_label() {
  if (volume_label_option) fatal_msg(0, "Volume labels are not supported yet");
}

void match_volume_label() {
  if (volume_label_option) fatal_msg(0, "Volume labels are not supported yet");
}
