// The club kinds' display names. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace constant {

// Display names of the two kinds of club (0 friends' circle, 1 team match); empty otherwise.
std::string ClubKindName(int64_t kind);

}  // namespace constant
