// EXTENSION POINT(modify): stand-ins for the
// operations of src/core/operations.h, whose subsystems are not built yet,
// so that the program links. An operation that is missing ends the run with a clear
// fatal error rather than pretending to succeed. Whoever builds one of
// these removes its stand-in here.
#include "lib/diag.h"
#include "src/core/operations.h"

namespace {
[[noreturn]] void unbuilt(const char *what) {
  fatal_msg(0, "%s: This operation is not supported yet", what);
}
}  // namespace

void update_archive() { unbuilt("update_archive"); }
void delete_archive_members() { unbuilt("delete_archive_members"); }
