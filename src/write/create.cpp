// File dumping (bodies being filled in).
#include "src/write/create.h"

void dump_file(const char *, bool, dev_t) {}
dump_status dump_regular_file(int, tar_stat *) { return DUMP_STATUS_FAIL; }
void ensure_slash(std::string *) {}
bool file_dumpable_p(const struct stat *) { return true; }
void unknown_file_error(const char *) {}
