// Changing an existing archive in place: append, update and concatenate
// (update.cpp) and member deletion (delete.cpp).
#pragma once

#include <sys/types.h>

#include "src/core/tar.h"

// -r, -u and -A: add to the end of the archive.
void update_archive();
// --delete.
void delete_archive_members();

// The bytes of data that follow a member's header (and, for an old-style
// sparse member, its map extension blocks), as the header reader skips
// them. st has been decoded from header.
off_t member_stored_size(const block *header, const tar_stat *st);

// Concatenation: copy the members of the archive file at path onto the
// end of the archive, leaving out its end-of-archive blocks.
void append_file(const char *path);
