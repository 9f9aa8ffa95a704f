// Handing freed heap memory back to the system.
#pragma once

namespace tv::platform {

// Returns the free pages of every heap arena to the system (malloc_trim),
// so that memory a burst of work held does not stay resident once it is
// freed. Calls that come while one is under way are folded into one more
// pass by the caller already trimming, so a burst of ends trims a few times,
// not once for each.
void giveMemoryBack();

}  // namespace tv::platform
