// EXTENSION POINT(hooks), EXTENSION POINT(compare): placeholders for the
// checkpoint and verification hooks of the record buffer, until their
// subsystems land. Each ends with a clear error where it would be needed,
// so that nothing is silently skipped; whoever builds one removes its
// placeholder in the same change.
#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/volume.h"

// EXTENSION POINT(hooks): checkpoint actions. Every checkpoint has at
// least one action (plain --checkpoint means "echo", an action without an
// interval means every 10 records), none of which exists yet: the first
// checkpoint that is due ends the run instead of passing in silence. A run
// too short to reach one is unaffected.
void checkpoint_run(bool) {
  static unsigned checkpoint = 0;
  unsigned interval = checkpoint_option;
  if (!checkpoint_option_given && !checkpoint_action_texts.empty()) interval = 10;
  if (interval == 0) return;
  if (++checkpoint % interval == 0) fatal_msg(0, "Checkpoint actions are not supported yet");
}

namespace {
void unbuilt_verify_volume() { fatal_msg(0, "Verification is not supported yet"); }
}  // namespace
void (*verify_volume_hook)() = unbuilt_verify_volume;
