// Backup file names: "FILE~" (simple) or "FILE.~N~" (numbered).
#pragma once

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
