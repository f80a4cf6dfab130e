// --backup: moving a file aside before it is replaced (the archive when it
// is created, a file when a member is extracted over it), with the
// messages; util/backupfile does the file work.
#pragma once

// Move an existing file aside under its backup name of --backup; false when
// a required backup failed (reported). this_is_the_archive: the name is the
// archive being opened, which is left alone when remote or a device.
bool maybe_backup_file(const char *file_name, bool this_is_the_archive);
// Move the last backup back, if one is pending.
void undo_last_backup();
