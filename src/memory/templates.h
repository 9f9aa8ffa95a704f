// Fixed Vietnamese data of the memory configuration pages: the built-in tree
// templates and the distillation guidance offered as a starting point.
#pragma once

#include <string>
#include <vector>

#include "memory/wire.h"

namespace tv::memory {

// The built-in templates ("Chủ và khách"); their branches carry no ids.
std::vector<MemTemplate> memTemplates();
// The built-in distillation guidance: 16 lines, five paragraphs.
std::string memDistillDefaultText();

}  // namespace tv::memory
