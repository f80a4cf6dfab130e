// --transform: sed-like substitution expressions applied, in the order
// given, to member names, hard link targets and symbolic link targets,
// each expression only to the kinds of names its flags select.
#pragma once

#include <string>

// The kinds of names (bits).
constexpr int XFORM_MEMBER_NAME = 1;
constexpr int XFORM_HARDLINK_TARGET = 2;
constexpr int XFORM_SYMLINK_TARGET = 4;

// The kinds that new expressions apply to (all three at start); changed by
// a "flags=" expression.
extern int transform_flags;

// Parse every expression of one --transform argument. Errors end the run
// through usage with status 2.
void set_transform_expr(const char *arg);

// Parse the expressions option decoding recorded (transform_expressions)
// unless it handed them over itself; run before any archive is opened, so
// that a bad expression ends the run first.
void transform_parse_recorded();

// Whether any expression was given.
bool transform_program_p();

// Apply the expressions selecting kind to *name; true when one applied.
bool transform_name(std::string *name, int kind);

// As transform_name, then pass the result (or, when nothing applied, the
// unchanged name) through fun when it is given. True when an expression
// applied or fun was given.
using transform_callback = void (*)(int kind, std::string *name, void *data);
bool transform_name_fp(std::string *name, int kind, transform_callback fun, void *data);

// Forget every expression (for a new run in the same process).
void clear_transforms();
