// Pax extended headers: the per-member accumulator of keyword records and
// the routines that read, decode and write them, the keyword table, the
// --pax-option settings and the names of extended-header members.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <forward_list>
#include <string>

#include "src/core/tar.h"
// The volume state that the "ZYN.volume." records set when read
// (volume_label, continued_file_*) belongs to the multi-volume code.
#include "src/io/volume.h"


// ---------------------------------------------------------------------------
// The keyword table.

constexpr int XHDR_PROTECTED = 1;  // cannot be deleted or overridden
constexpr int XHDR_GLOBAL = 2;     // applied at once in a global header

// A coder appends the keyword's record for st to xhdr; data is the caller's
// argument (a struct timespec * for "mtime", a std::size_t * index for the
// separate sparse entries, the dumpdir contents, the volume label, name or
// an off_t * number).
using xhdr_coder_fn = void (*)(const tar_stat *st, const char *keyword,
                               xheader *xhdr, const void *data);
// A decoder applies one record's value (size bytes, NUL after them).
using xhdr_decoder_fn = void (*)(tar_stat *st, const char *keyword,
                                 const char *arg, std::size_t size);

struct keyword_handler {
  const char *keyword;      // null in the final row
  xhdr_coder_fn coder;      // may be null
  xhdr_decoder_fn decoder;
  int flags;
};

extern const keyword_handler xhdr_tab[];

// ---------------------------------------------------------------------------
// --pax-option settings, kept for the whole run. Lists are newest first.

struct keyword_list_entry {
  std::string pattern;      // the keyword, or a pattern in the delete list
  std::string value;
};

extern std::forward_list<keyword_list_entry> keyword_pattern_list;
extern std::forward_list<keyword_list_entry> keyword_override_list;
extern std::forward_list<keyword_list_entry> keyword_global_override_list;
extern std::string exthdr_name;          // empty: the default template
extern std::string globexthdr_name;      // empty: built on first use
extern const char *exthdr_mtime_option;  // non-null: exthdr.mtime given
extern time_t exthdr_mtime;
extern const char *globexthdr_mtime_option;
extern time_t globexthdr_mtime;
extern std::uintmax_t global_header_count;

// Parse one --pax-option argument (already date-expanded) into the lists.
void xheader_set_option(const char *string);

bool xheader_keyword_deleted_p(const char *keyword);
bool xheader_keyword_override_p(const char *keyword);
bool xheader_protected_pattern_p(const char *pattern);
bool xheader_protected_keyword_p(const char *keyword);

// Expand a member-name template (%d %f %p %n %%) for st (may be null).
std::string xheader_format_name(const tar_stat *st, const char *fmt, std::uintmax_t n);
// Name of st's 'x' member; name of the next 'g' member.
std::string xheader_xhdr_name(const tar_stat *st);
std::string xheader_ghdr_name();

// ---------------------------------------------------------------------------
// Writing.

void xheader_init(xheader *xhdr);
void xheader_destroy(xheader *xhdr);

// Add the keyword's record to st's accumulator (see the table's coders).
void xheader_store(const char *keyword, tar_stat *st, const void *data);
// Add the records of st's attributes, ACLs and file flags: "SCHILY.xattr.NAME"
// with the raw value (a name holding '=' as "LIBARCHIVE.xattr.NAME" with the
// name %-escaped and the value in base64), "SCHILY.acl.access",
// "SCHILY.acl.default" and "SCHILY.fflags".
void xheader_store_meta(tar_stat *st);
// Append one record.
void xheader_print(xheader *xhdr, const char *keyword, const char *value);
void xheader_print_n(xheader *xhdr, const char *keyword, const char *value,
                     std::size_t size);
// Assemble one record's value piecewise; the value must be the last thing
// appended before xheader_string_end.
void xheader_string_begin(xheader *xhdr);
void xheader_string_add(xheader *xhdr, const char *s);
bool xheader_string_end(xheader *xhdr, const char *keyword);

// Append the per-member overrides and close the builder into buffer.
void xheader_finish(xheader *xhdr);
// The records of the global header at the start of an archive: those
// already stored in xhdr (volume records) plus the "=" overrides, finished;
// false when there are none. The header writer writes the member.
bool xheader_finish_global(xheader *xhdr);

// The record length of a keyword and value: the fixed point of
// len(keyword) + len(value) + 3 + digits(itself).
std::size_t xheader_record_length(std::size_t keyword_length, std::size_t value_length);

// Time text of a record: seconds, and the fraction when nanoseconds are set.
std::string xheader_format_time(struct timespec t);

// ---------------------------------------------------------------------------
// Reading.

// Copy the 'x'/'g' header block and size bytes of data that follow it into
// xhdr->buffer (NUL-terminated), consuming the blocks.
void xheader_read(xheader *xhdr, block *header, off_t size);
// Apply, in order, the "=" overrides, the saved global records, st's own
// records and the ":=" overrides.
void xheader_decode(tar_stat *st);
// Decode a 'g' member: volume keywords at once, the rest saved for later
// members.
void xheader_decode_global(xheader *xhdr);
// Apply only the records that name the member ("path" and the sparse real
// name) from the same sources as xheader_decode, silently, so that the
// member can be selected and excluded by its real name before its header is
// fully decoded. read_header calls it once the header's own name is in
// stored_name/file_name; it is cheap when there are no records. Malformed
// records are left for xheader_decode to report.
void xheader_decode_name(tar_stat *st);
// Forget the saved global records (for a new run in the same process).
void xheader_forget_global();

// ---------------------------------------------------------------------------
// Character sets.

// Whether no byte of s has its high bit set.
bool string_ascii_p(const char *s);
// Convert input (NUL-terminated) from the locale charset to UTF-8 when
// to_utf is true, the other way otherwise. False when not possible.
bool utf8_convert(bool to_utf, const char *input, std::string *output);
