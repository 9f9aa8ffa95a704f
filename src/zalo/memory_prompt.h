// The texts a Zalo memory job is typed and served as: the journal prompt,
// the job's source material and the acknowledgement instructions. Pure
// functions of their inputs.
#pragma once

#include <string>
#include <string_view>

#include "store/zalo_memory.h"

namespace tv::zalo {

// The agent name of the built-in gateway agent, which acknowledges through
// its memory_complete tool.
inline constexpr std::string_view kZcaGatewayAgent = "yarrowgate";

// For each event in id order its "--- Lô nguồn #<id> ---" header and one
// "<label>: <text>" line per stored line, every line ending with a line
// break; "" for a job without events.
std::string zcaMemoryMaterial(const store::ZaloMemoryJob& job);

// The tool instruction for the gateway agent, the four-line HTTP call for
// every other agent.
std::string zcaMemoryAckBlock(std::string_view job_id, std::string_view agent);

// The journal prompt of a job (31 entries joined by line breaks); "" when the
// writable tree text is empty or the job has no events.
std::string zcaMemoryJournalPrompt(std::string_view tree, std::string_view distill_block, std::string_view agent,
                                   const store::ZaloMemoryJob& job);

}  // namespace tv::zalo
