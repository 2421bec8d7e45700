#pragma once

#include <string>
#include <string_view>

namespace nimbrel::check {

// What the Chinese texts in an agent's error mean, in English, in the order they appear ("the
// WebSocket connection failed; collecting the metadata failed"); empty when the error holds none.
// The agent's errors stay as the agent writes them: the check prints this beside them.
std::string englishGloss(std::string_view error);

}  // namespace nimbrel::check
