// Keep the three standard descriptors from being reused by the archive or
// a file: a closed one is reopened the wrong way round, so any use of it
// fails instead of touching some unrelated file.
#pragma once

// Returns 0, or the errno of the open that failed.
int stdopen();
