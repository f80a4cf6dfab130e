// Backups of files about to be replaced: their names, "FILE~" (simple) or
// "FILE.~N~" (numbered), moving a file aside and moving it back.
#pragma once

#include <sys/stat.h>

#include <string>

// Backup control of --backup and VERSION_CONTROL.
enum backup_type {
  no_backups,
  simple_backups,
  numbered_existing_backups,
  numbered_backups,
};

// The suffix of simple backups ("~" unless --suffix or SIMPLE_BACKUP_SUFFIX).
extern std::string simple_backup_suffix;

// The version-control names in the order help lists them, each with its type.
struct backup_name {
  const char *name;
  backup_type type;
};
extern const backup_name backup_names[8];

// Look a version-control name up, exactly or by an unambiguous prefix.
// Returns 0 and sets *type, -1 for an unknown and -2 for an ambiguous name.
int backup_type_lookup(const char *name, backup_type *type);

// The name file's backup would get; with numbered_existing_backups, numbered
// when some numbered backup of file already exists. Empty for no_backups.
std::string find_backup_file_name(const char *file, backup_type type);

// The file last moved aside by backup_file and where it went;
// after_backup_name is empty when no backup is pending.
extern std::string before_backup_name;
extern std::string after_backup_name;

enum backup_outcome {
  BACKUP_DONE,           // moved aside (after_backup_name set), or nothing to move
  BACKUP_STAT_FAILED,    // the file could not be examined; errno set
  BACKUP_RENAME_FAILED,  // the rename to after_backup_name failed; errno set
};

// How backup_file and undo_backup_file reach the file: stat and rename by
// plain names unless the caller resolves names its own way (extraction
// does, beneath its root). undo_backup_file uses the calls of the backup.
struct backup_calls {
  int (*stat)(const char *name, struct stat *st);
  int (*rename)(const char *from, const char *to);
};

// Move file_name aside under its backup name of type. Nothing is moved when
// the file does not exist or is a directory, nor, with keep_devices (the
// file is the archive), when it is a block or character device.
backup_outcome backup_file(const char *file_name, backup_type type, bool keep_devices,
                           const backup_calls *calls = nullptr);

// Move the pending backup back: 0, or the errno of the failed rename. No
// backup is pending afterwards either way.
int undo_backup_file();
