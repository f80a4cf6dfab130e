// Listing lines (being built).
#include "src/read/list.h"

int ugswidth = 19;
int datewidth = 16;
bool volume_label_printed = false;

void print_header(tar_stat *, block *, off_t) {}
void simple_print_header(tar_stat *, block *, off_t) {}
void print_for_mkdir(const char *, std::size_t, mode_t) {}
void print_volume_label() {}
const char *tartime(struct timespec, bool) { return ""; }
void pax_decode_mode(mode_t, char *string) { string[0] = '\0'; }
void code_ns_fraction(int, char *out) { out[0] = '\0'; }
