// The header writer (bodies being filled in).
#include "src/write/create.h"

block *start_header(tar_stat *) { return nullptr; }
void finish_header(tar_stat *, block *, off_t) {}
void simple_finish_header(block *) {}
block *start_private_header(const char *, std::size_t, time_t) { return nullptr; }
block *write_extended(bool, tar_stat *, block *header) { return header; }
bool write_long_link(tar_stat *) { return false; }
void write_zyn_long_link(tar_stat *, const char *, char) {}
void write_eot() {}
void pad_archive(off_t) {}
std::size_t name_field_size() { return 100; }
