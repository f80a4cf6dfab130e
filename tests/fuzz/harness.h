// Shared pieces of the fuzz targets: ending a run without ending the
// process, and a quiet place for the program's output.
#pragma once

#include <cstdio>

// The program ends a run through exit_jump_hook (fatal errors, usage
// errors, the end of a pax-style run). Inside fuzz_run the hook unwinds
// back to fuzz_run instead of calling exit, so every input runs in the one
// process and libFuzzer keeps its coverage. fuzz_run returns the exit
// status the program would have ended with, or -1 when the body returned.
int fuzz_run(void (*body)(void *), void *data);

// /dev/null opened once, for the listing stream.
FILE *fuzz_null_stream();
