// Quoting of names for listings and diagnostics. A name may hold any byte;
// the routines here make it unambiguous and printable according to one of
// eight styles. Three entry points cover the program's uses: quotearg (the
// listing form), quotearg_colon (the diagnostic form, which also escapes
// ':'), and quote / quote_n (the fixed "locale" form for words inside
// messages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum quoting_style {
  literal_quoting_style,       // "literal": bytes as they are
  shell_quoting_style,         // "shell": single quotes, only when needed
  shell_always_quoting_style,  // "shell-always": single quotes, always
  c_quoting_style,             // "c": double quotes and C escapes
  c_maybe_quoting_style,       // "c-maybe": like "c", quotes only when needed
  escape_quoting_style,        // "escape": C escapes, no quotes (the default)
  locale_quoting_style,        // "locale": `name' with C escapes
  clocale_quoting_style,       // "clocale": "name" with C escapes
  custom_quoting_style         // caller-supplied quotes; not offered to users
};

// Style names in table order (the order of --quoting-style=help), ending
// with a null pointer, and the matching values.
extern const char *const quoting_style_args[];
extern const enum quoting_style quoting_style_vals[];
constexpr int QUOTING_STYLE_COUNT = 8;

struct quoting_options {
  enum quoting_style style = literal_quoting_style;
  int flags = 0;                         // extra behaviours; always 0 here
  std::uint32_t quote_these_too[256 / 32] = {};  // bytes always escaped
  const char *left_quote = nullptr;      // custom_quoting_style only
  const char *right_quote = nullptr;
};

// In every function taking options, a null pointer means the process-wide
// default record (style "literal" until start-up selects "escape").
quoting_options clone_quoting_options(const quoting_options *o);
enum quoting_style get_quoting_style(const quoting_options *o);
void set_quoting_style(quoting_options *o, enum quoting_style s);
// Set (i != 0) or clear the extra-escape bit of byte c; returns the old bit.
int set_char_quoting(quoting_options *o, char c, int i);
// Custom quotes; the strings must outlive the options.
void set_custom_quoting(quoting_options *o, const char *left_quote,
                        const char *right_quote);

// Start-up: make "escape" the default style.
void set_default_quoting_escape();

// Quote argsize bytes of arg (all of a NUL-terminated arg when argsize is
// SIZE_MAX) into buffer, writing at most buffersize bytes and a terminating
// NUL when there is room. Returns the length of the full quoted text, so a
// result >= buffersize means the buffer was too small.
std::size_t quotearg_buffer(char *buffer, std::size_t buffersize,
                            const char *arg, std::size_t argsize,
                            const quoting_options *o);

// The same, into a std::string the caller owns.
std::string quotearg_string(const char *arg, std::size_t argsize,
                            const quoting_options *o);

// String-returning forms. The result lives in numbered static slot n (0 for
// the forms without n) and stays valid until the next call using that slot.
// The _mem forms take an explicit length and may quote NUL bytes.
char *quotearg_n_options(int n, const char *arg, std::size_t argsize,
                         const quoting_options *o);
char *quotearg_n(int n, const char *arg);
char *quotearg_n_mem(int n, const char *arg, std::size_t argsize);
char *quotearg(const char *arg);
char *quotearg_mem(const char *arg, std::size_t argsize);
char *quotearg_n_style(int n, enum quoting_style s, const char *arg);
char *quotearg_n_style_mem(int n, enum quoting_style s, const char *arg,
                           std::size_t argsize);
char *quotearg_style(enum quoting_style s, const char *arg);
char *quotearg_style_mem(enum quoting_style s, const char *arg,
                         std::size_t argsize);
// Default options plus ch in the extra set.
char *quotearg_char(const char *arg, char ch);
char *quotearg_char_mem(const char *arg, std::size_t argsize, char ch);
// The diagnostic form: default options plus ':'.
char *quotearg_colon(const char *arg);
char *quotearg_colon_mem(const char *arg, std::size_t argsize);
char *quotearg_n_colon(int n, const char *arg);
// A value echoed inside a message: at most limit bytes of the NUL-terminated
// arg quoted as quotearg_n does, then "..." when arg is longer, so that a
// hostile value cannot flood the terminal.
char *quotearg_n_cut(int n, const char *arg, std::size_t limit);

// "locale" style with an empty extra set, whatever the user chose.
const char *quote_n_mem(int n, const char *arg, std::size_t argsize);
const char *quote_mem(const char *arg, std::size_t argsize);
const char *quote_n(int n, const char *arg);
const char *quote(const char *arg);

// Release the slot storage (for leak checkers; slots are rebuilt on use).
void quotearg_free();

// Index of the style named exactly name (no abbreviations), or -1.
int quoting_style_index(const char *name);

// Select the default style by exact name; an unknown name is fatal with a
// hint naming the program. Reports through the diagnostics layer, so it is
// defined in lib/quoting_option.cpp.
void tar_set_quoting_style(const char *name);

// Append prefix, style name and a newline for each style in table order.
void tar_list_quoting_styles(std::string &text, const char *prefix);
