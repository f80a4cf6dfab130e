// The --quoting-style option: it reports an unknown style through the
// diagnostics layer, which the quoting module itself must not depend on.
#include <cstring>

#include "lib/diag.h"
#include "util/quotearg.h"

void tar_set_quoting_style(const char *name) {
  int i = quoting_style_index(name);
  if (i < 0) {
    const char *base = std::strrchr(program_name, '/');
    base = base ? base + 1 : program_name;
    fatal_msg(0, "Unknown quoting style `%s'. Try `%s --quoting-style=help' to get a list.", name,
              base);
  }
  set_quoting_style(nullptr, quoting_style_vals[i]);
}
