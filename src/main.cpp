#include "cli/entry.h"

int main() { return tv::cli::runMain(); }
