// Matching one name against one pattern of the name list or the exclusion
// list: a shell wildcard pattern (MATCH_WILDCARDS) through fnmatch, or a
// literal name; unless MATCH_ANCHORED, the pattern may also match the part
// of the name after any '/' that is not followed by another '/'.
#pragma once

// Whether the pattern matches the name under options (MATCH_* bits and the
// FNM_CASEFOLD, FNM_LEADING_DIR and FNM_FILE_NAME bits). The work grows
// with the name's length, not with its length times its components: the
// starts after the slashes are not each matched against the rest of the
// name.
bool exclude_fnmatch(const char *pattern, const char *name, int options);

// The same by definition: the whole name, then the rest after every such
// '/' in turn. Kept as the reference the one above must agree with.
bool exclude_fnmatch_plain(const char *pattern, const char *name, int options);

// Names without wildcard meaning: equal, or (FNM_LEADING_DIR) equal to a
// leading part of the name that ends at a '/'; FNM_CASEFOLD ignores case.
bool fnmatch_no_wildcards(const char *pattern, const char *name, int options);
