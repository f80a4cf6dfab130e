/*
 * Turns mode bits into permission letters; the two string forms let mode_permissions_chars write
 * the nine letters and add the NUL themselves.
 */
#include "util/filemode.h"

#include <sys/stat.h>

void mode_permissions_chars(mode_t mode, char *out) {
  out[0] = mode & S_IRUSR ? 'r' : '-';
  out[1] = mode & S_IWUSR ? 'w' : '-';
  // The special bit shares the execute position, so case tells whether execute is set: 04755 gives
  // "rws", 04644 gives "rwS".
  out[2] = mode & S_ISUID ? (mode & S_IXUSR ? 's' : 'S') : (mode & S_IXUSR ? 'x' : '-');
  out[3] = mode & S_IRGRP ? 'r' : '-';
  out[4] = mode & S_IWGRP ? 'w' : '-';
  out[5] = mode & S_ISGID ? (mode & S_IXGRP ? 's' : 'S') : (mode & S_IXGRP ? 'x' : '-');
  out[6] = mode & S_IROTH ? 'r' : '-';
  out[7] = mode & S_IWOTH ? 'w' : '-';
  out[8] = mode & S_ISVTX ? (mode & S_IXOTH ? 't' : 'T') : (mode & S_IXOTH ? 'x' : '-');
}

void mode_permissions_string(mode_t mode, char out[10]) {
  mode_permissions_chars(mode, out);
  out[9] = '\0';
}

void mode_string_with_type(mode_t mode, char type_letter, char out[11]) {
  out[0] = type_letter;
  mode_permissions_chars(mode, out + 1);
  out[10] = '\0';
}
