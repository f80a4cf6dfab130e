// The one directory-entry reader: the entry names of a directory, "." and
// ".." left out, in the order the system yields them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The order of the names: as the system yields them, by name byte by byte
// (the same on every file system), or by inode number (fewer seeks on
// some file systems; equal inodes by name).
enum dir_order { DIR_ORDER_NONE, DIR_ORDER_NAME, DIR_ORDER_INODE };

// Each name followed by a NUL, appended to an emptied *names. fd itself
// stays open and is read from its start. false with errno set when the
// directory cannot be read; *names then holds the names read before, not
// sorted. types: also the kind of each name as the directory tells it, one
// byte per name in the same order (a d_type value; DT_UNKNOWN where the
// file system does not say).
bool read_dir_entries(int fd, std::string *names, dir_order order = DIR_ORDER_NONE,
                      std::string *types = nullptr);
// Put names (and types, when given: one byte per name) read some other way
// in the order asked for, as read_dir_entries does; inodes: each name's
// inode number, needed for DIR_ORDER_INODE only.
void sort_dir_entries(std::string *names, std::string *types, const std::vector<ino_t> &inodes,
                      dir_order order);
// The same for the directory named dir.
bool read_dir_entries(const char *dir, std::string *names, dir_order order = DIR_ORDER_NONE);
