// Symbolic file mode changes in chmod's syntax ("u+rwx,go-w", "a=rX",
// "g=u", or an octal number), compiled once and applied to many modes.
#pragma once

#include <sys/types.h>

#include <vector>

struct mode_change {
  char op;            // '=', '+' or '-'
  char flag;          // MODE_ORDINARY_CHANGE, MODE_X_IF_ANY_X, MODE_COPY_EXISTING
  mode_t affected;    // the "who" bits; 0 means "all, minus the umask"
  mode_t value;       // bits to set, clear or copy
  mode_t mentioned;   // bits named explicitly
};

constexpr char MODE_ORDINARY_CHANGE = 1;
constexpr char MODE_X_IF_ANY_X = 2;     // "X": execute if a directory or any x set
constexpr char MODE_COPY_EXISTING = 3;  // "u", "g", "o" after the operator

// Compile text into changes; false (changes untouched) on a syntax error.
bool mode_compile(const char *text, std::vector<mode_change> &changes);

// Apply changes to oldmode. dir tells whether the file is a directory,
// umask_value is used for changes that name no "who" letters. When
// pmode_bits is not null it receives the bits the changes touched.
mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value,
                   const std::vector<mode_change> &changes, mode_t *pmode_bits);
