#include "cli/entry.h"
#include "scheduler/helper.h"

int main(int argc, char** argv) {
  // Before anything else, before any thread: a schedule helper serves its
  // one run and exits with its own code.
  if (auto helper = tv::scheduler::RunScheduleHelperIfRequested(); helper.ran) return helper.code;
  return tv::cli::runMain(argc, argv);
}
