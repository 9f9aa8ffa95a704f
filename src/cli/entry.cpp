#include "cli/entry.h"

namespace tv::cli {

int runMain() { return 0; }

}  // namespace tv::cli
