#include "tests/fuzz/harness.h"

#include "lib/diag.h"

namespace {

// Thrown by the exit hook and caught only in fuzz_run. The program itself
// catches nothing, so the frames between unwind with their destructors
// run: nothing leaks, and leak detection stays on.
struct run_ended {
  int status;
};

[[noreturn]] void end_run(int status) { throw run_ended{status}; }

}  // namespace

int fuzz_run(void (*body)(void *), void *data) {
  void (*outer)(int) = exit_jump_hook;
  exit_jump_hook = end_run;
  int status = -1;
  try {
    body(data);
  } catch (const run_ended &e) {
    status = e.status;
  }
  exit_jump_hook = outer;
  return status;
}

FILE *fuzz_null_stream() {
  static FILE *null_stream = std::fopen("/dev/null", "w");
  return null_stream;
}
