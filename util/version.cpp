/*
 * Writes a first line built from the caller's program name, then a fixed multi-line notice, to
 * whichever stream the caller passes, leaving it open and unflushed.
 */
#include "util/version.h"

void print_version(std::FILE *stream, const char *program) {
  std::fprintf(stream, "%s (%s) %s\n", program, "ZYN tar", "1.23");
  std::fputs("Copyright (C) 2026 the ZYN tar developers.\n"
             "License: GNU GPL version 3 or later <http://gnu.org/licenses/gpl.html>.\n"
             "This is free software: you are free to change and redistribute it.\n"
             "There is NO WARRANTY, to the extent permitted by law.\n"
             "\n"
             "Written by the ZYN tar developers.\n",
             stream);
}
