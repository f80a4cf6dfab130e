// Splitting the value of TAR_OPTIONS into words: words are separated by
// whitespace, a backslash makes the next character literal (a trailing
// backslash stands for itself), and there are no quote characters.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> split_option_words(const char *text);
