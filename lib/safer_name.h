// Making member names safe to use as relative names: leading slashes and
// everything up to the last ".." component are removed (each distinct
// removed prefix reported once per run), and leading components can be
// stripped.
#pragma once

#include <cstddef>

// The safe suffix of file_name: a pointer into it, or to the constant ".".
// link_target selects the hard-link wording of the messages; with
// absolute_names nothing is removed.
const char *safer_name_suffix(const char *file_name, bool link_target,
                              bool absolute_names);

// Whether any prefix was removed during this run.
bool removed_prefixes_p();

// Whether a component of the name is "..".
bool contains_dot_dot(const char *name);

// The length of the prefix holding the first num_components components
// (and the slashes after them), or -1 when the name has no more than that.
long stripped_prefix_len(const char *file_name, std::size_t num_components);

// Forget the prefixes reported so far (for a new run in the same process).
void forget_removed_prefixes();
