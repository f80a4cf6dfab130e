// chmod's symbolic mode language: compiling the text and applying it.
#include "util/modechange.h"

#include <sys/stat.h>

namespace {

constexpr mode_t CHMOD_MODE_BITS =
    S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
constexpr mode_t ALL_READ = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t ALL_WRITE = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t ALL_EXEC = S_IXUSR | S_IXGRP | S_IXOTH;

// The digits become a single '=' change over every mode bit, so neither the umask nor the old mode
// matters for a plain file.
bool compile_octal(const char *text, std::vector<mode_change> &changes) {
  mode_t octal = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '7'; p++) {
    octal = octal * 8 + static_cast<mode_t>(*p - '0');
    // Testing after each digit keeps a long digit string from overflowing, since octal is at most
    // 07777 before the next multiplication.
    if (octal > CHMOD_MODE_BITS) return false;
  }
  if (*p) return false;
  // Fewer than five digits leave the set-id bits of directories alone,
  // as chmod does.
  mode_t mentioned = (p - text < 5) ? (CHMOD_MODE_BITS & ~(S_ISUID | S_ISGID)) | (octal & (S_ISUID | S_ISGID))
                                    : CHMOD_MODE_BITS;
  // "755" leaves the set-id bits out of mentioned, "2755" names the set-group-id bit because it is
  // set, and "00755" names them all, so it clears both on a directory.
  changes.assign(1, mode_change{'=', MODE_ORDINARY_CHANGE, CHMOD_MODE_BITS, octal, mentioned});
  return true;
}

}  // namespace

// Clauses collect in out and replace changes only after the whole text parses. A trailing comma
// fails, as the next clause must have an operator.
bool mode_compile(const char *text, std::vector<mode_change> &changes) {
  if (!text || !*text) return false;
  if (*text >= '0' && *text <= '7') return compile_octal(text, changes);

  std::vector<mode_change> out;
  const char *p = text;
  for (;;) {
    mode_t who = 0;
    for (;; p++) {
      if (*p == 'u') who |= S_ISUID | S_IRWXU;
      else if (*p == 'g') who |= S_ISGID | S_IRWXG;
      else if (*p == 'o') who |= S_ISVTX | S_IRWXO;
      else if (*p == 'a') who |= CHMOD_MODE_BITS;
      else break;
    }
    if (*p != '=' && *p != '+' && *p != '-') return false;
    // One "who" list can serve several operators: "u=r+x" yields two changes, both limited to the
    // user bits.
    do {
      char op = *p++;
      mode_change c{op, MODE_ORDINARY_CHANGE, who, 0, 0};
      mode_t perms = 0;
      switch (*p) {
        case 'u':
          c.flag = MODE_COPY_EXISTING;
          perms = S_IRWXU;
          p++;
          break;
        case 'g':
          c.flag = MODE_COPY_EXISTING;
          perms = S_IRWXG;
          p++;
          break;
        case 'o':
          c.flag = MODE_COPY_EXISTING;
          perms = S_IRWXO;
          p++;
          break;
        default:
          for (;; p++) {
            if (*p == 'r') perms |= ALL_READ;
            else if (*p == 'w') perms |= ALL_WRITE;
            else if (*p == 'x') perms |= ALL_EXEC;
            else if (*p == 'X') c.flag = MODE_X_IF_ANY_X;
            else if (*p == 's') perms |= S_ISUID | S_ISGID;
            else if (*p == 't') perms |= S_ISVTX;
            else break;
          }
      }
      c.value = perms;
      if (c.flag == MODE_COPY_EXISTING) {
        // What a copy will yield is unknown until it is applied, so all the bits it may reach
        // count as named.
        c.mentioned = who ? who : CHMOD_MODE_BITS;
      } else {
        c.mentioned = who ? (who & perms) : perms;
      }
      out.push_back(c);
    } while (*p == '=' || *p == '+' || *p == '-');
    if (*p == ',') {
      p++;
      continue;
    }
    if (*p) return false;
    break;
  }
  changes = std::move(out);
  return true;
}

mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value,
                   const std::vector<mode_change> &changes, mode_t *pmode_bits) {
  // Each change sees the result of those before it: 0600 with "u+x,g=u" becomes 0700, then 0770.
  mode_t newmode = oldmode & CHMOD_MODE_BITS;
  mode_t mode_bits = 0;
  for (const mode_change &c : changes) {
    // Without "who" letters the umask filters the value: "+w" under 022 adds only 0200.
    mode_t affected = c.affected ? c.affected : (CHMOD_MODE_BITS & ~umask_value);
    // A directory keeps its set-id bits unless the change names them.
    mode_t omit_change = (dir ? S_ISUID | S_ISGID : 0) & ~c.mentioned;
    mode_t value = c.value;
    if (c.flag == MODE_COPY_EXISTING) {
      value &= newmode;
      // Each permission found is spread over all three classes; masking with affected then keeps
      // the target class.
      value = (value & (S_IRUSR | S_IRGRP | S_IROTH) ? ALL_READ : 0) |
              (value & (S_IWUSR | S_IWGRP | S_IWOTH) ? ALL_WRITE : 0) |
              (value & (S_IXUSR | S_IXGRP | S_IXOTH) ? ALL_EXEC : 0);
    } else if (c.flag == MODE_X_IF_ANY_X) {
      if ((newmode & ALL_EXEC) || dir) value |= ALL_EXEC;
    }
    value &= affected & ~omit_change;
    switch (c.op) {
      case '=': {
        // With no "who" letters nothing but omit_change is preserved, so "=rw" under umask 022
        // turns a file's 0777 into 0644.
        mode_t preserved = (c.affected ? ~c.affected : 0) | omit_change;
        mode_bits |= CHMOD_MODE_BITS & ~preserved;
        newmode = (newmode & preserved) | value;
        break;
      }
      case '+':
        mode_bits |= value;
        newmode |= value;
        break;
      case '-':
        mode_bits |= value;
        newmode &= ~value;
        break;
    }
  }
  if (pmode_bits) *pmode_bits = mode_bits;
  return newmode & CHMOD_MODE_BITS;
}
