// The --version text both programs print: the program name, the package
// and its version, then the notice.
#pragma once

#include <cstdio>

void print_version(std::FILE *stream, const char *program);
