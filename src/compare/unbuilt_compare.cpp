// EXTENSION POINT(sparse), EXTENSION POINT(incremental): stand-ins for the
// member kinds whose engines are not built yet. Each
// fails the comparison of its member clearly (exit status 2) instead of
// reporting a match it never checked. The sparse engine (src/sparse) and
// incremental dumps (src/incremental) define the real functions and remove
// their stand-in here.
#include "lib/diag.h"
#include "src/compare/compare.h"
#include "src/read/reader.h"
#include "util/quotearg.h"

bool sparse_diff_file(int, tar_stat *st) {
  error_msg(0, "%s: Cannot compare sparse file: sparse members are not supported yet",
            quotearg_colon(st->file_name.c_str()));
  skip_member();
  return false;
}

bool dumpdir_contents_for_compare(const char *dir, dev_t, std::string *) {
  error_msg(0, "%s: Cannot compare directory contents: incremental dumps are not supported yet",
            quotearg_colon(dir));
  return false;
}
