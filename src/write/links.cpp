// Hard links and exclusion tags (bodies being filled in).
#include "src/write/create.h"

void file_count_links(tar_stat *) {}
bool dump_hard_link(tar_stat *) { return false; }
void add_exclusion_tag(const char *, exclusion_tag_type, exclusion_tag_predicate) {}
exclusion_tag_type check_exclusion_tags(const char *, const char **) { return EXCLUSION_TAG_NONE; }
bool cachedir_file_p(const char *) { return false; }
void exclusion_tag_warning(const char *, const char *, const char *) {}
