// Pax extended headers (placeholder bodies; filled in piece by piece).
#include "src/pax/xheader.h"

#include "src/core/tar.h"

const keyword_handler xhdr_tab[] = {{nullptr, nullptr, nullptr, 0}};

std::forward_list<keyword_list_entry> keyword_pattern_list;
std::forward_list<keyword_list_entry> keyword_override_list;
std::forward_list<keyword_list_entry> keyword_global_override_list;
std::string exthdr_name;
std::string globexthdr_name;
const char *exthdr_mtime_option;
time_t exthdr_mtime;
const char *globexthdr_mtime_option;
time_t globexthdr_mtime;
std::uintmax_t global_header_count;

void xheader_set_option(const char *) {}
bool xheader_keyword_deleted_p(const char *) { return false; }
bool xheader_keyword_override_p(const char *) { return false; }
bool xheader_protected_pattern_p(const char *) { return false; }
bool xheader_protected_keyword_p(const char *) { return false; }
std::string xheader_format_name(const tar_stat *, const char *fmt, std::uintmax_t) { return fmt; }
std::string xheader_xhdr_name(const tar_stat *) { return {}; }
std::string xheader_ghdr_name() { return {}; }

void xheader_init(xheader *xhdr) { xhdr->has_builder = true; }
void xheader_destroy(xheader *xhdr) { *xhdr = xheader{}; }
void xheader_store(const char *, tar_stat *, const void *) {}
void xheader_print(xheader *, const char *, const char *) {}
void xheader_print_n(xheader *, const char *, const char *, std::size_t) {}
void xheader_string_begin(xheader *xhdr) { xhdr->string_length = 0; }
void xheader_string_add(xheader *, const char *) {}
bool xheader_string_end(xheader *, const char *) { return false; }
void xheader_finish(xheader *) {}
void xheader_write(char, const char *, time_t, xheader *xhdr) { xheader_destroy(xhdr); }
void xheader_write_global(xheader *) {}
std::size_t xheader_record_length(std::size_t k, std::size_t v) { return k + v + 3; }
std::string xheader_format_time(struct timespec) { return {}; }
void xheader_read(xheader *, block *, off_t) {}
void xheader_decode(tar_stat *) {}
void xheader_decode_global(xheader *) {}
void xheader_decode_name(tar_stat *) {}
void xheader_forget_global() {}
bool string_ascii_p(const char *) { return true; }
bool utf8_convert(bool, const char *, std::string *) { return false; }
