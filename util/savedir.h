// The one directory-entry reader: the entry names of a directory, "." and
// ".." left out, in the order the system yields them.
#pragma once

#include <string>

// Each name followed by a NUL, appended to an emptied *names. fd itself
// stays open and is read from its start. false with errno set when the
// directory cannot be read; *names then holds the names read before.
bool read_dir_entries(int fd, std::string *names);
// The same for the directory named dir.
bool read_dir_entries(const char *dir, std::string *names);
