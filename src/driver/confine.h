// Whether and how the run confines itself (lib/confine does the kernel's
// part): the places each operation may write, decided from the options.
#pragma once

#include "lib/confine.h"

// --confine / --no-confine: 1 / 0; -1: not given, the environment decides
// (TAR_CONFINE=off turns it off; debug reports the decision on standard
// error; require makes a run fail that could be confined on a kernel with
// Landlock but was not).
extern int confine_option;

// The plan for the decoded options, with its descriptors opened relative to
// the current directory (the one the run starts in).
void confine_plan_for_options(confine_plan *plan);

// Build the plan now and install the record buffer's hook that applies it
// once the archive is open.
void confine_prepare();
