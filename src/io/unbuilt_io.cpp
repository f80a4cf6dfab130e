// EXTENSION POINT(compare): the placeholder for the verification hook of
// the record buffer, until comparison lands. It ends with a clear error
// where it would be needed, so that nothing is silently skipped; whoever
// builds it removes the placeholder in the same change.
#include "lib/diag.h"
#include "src/io/volume.h"

namespace {
void unbuilt_verify_volume() { fatal_msg(0, "Verification is not supported yet"); }
}  // namespace
void (*verify_volume_hook)() = unbuilt_verify_volume;
