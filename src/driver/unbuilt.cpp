// EXTENSION POINT(compare): stand-ins for the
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

void diff_init() { unbuilt("diff_init"); }
void diff_archive() { unbuilt("diff_archive"); }
