// Permission strings of file modes, as in "rwxr-xr-x": the set-user-ID and
// set-group-ID bits show as 's' over an execute bit and 'S' without one,
// the sticky bit as 't' or 'T'.
#pragma once

#include <sys/types.h>

// The nine permission characters and a terminating NUL.
void mode_permissions_string(mode_t mode, char out[10]);

// The nine permission characters into out[0..8], without a NUL.
void mode_permissions_chars(mode_t mode, char *out);

// The ten-character form: the caller's type letter, the nine permission
// characters and a NUL.
void mode_string_with_type(mode_t mode, char type_letter, char out[11]);
