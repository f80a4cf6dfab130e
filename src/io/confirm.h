// Standard input claims and confirmation prompts.
#pragma once

// The option letter that took standard input ("f", "T", "w"), or null.
extern const char *stdin_used_by;

// Claim standard input for the option letter given ("f", "T", "w").
void request_stdin(const char *option);

// Ask "%s %s?" on the listing stream; true for a reply starting with y/Y.
bool confirm(const char *action, const char *name);
