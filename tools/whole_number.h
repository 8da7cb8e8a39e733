// The tools' numbers from their command lines and environment.
#pragma once

#include <cstdlib>

// The whole number that all of TEXT spells, from LO to HI; -1 where it spells
// none of them (strtol alone would take "64x" as 64, atoi "x" as 0).
inline long whole_number(const char* text, long lo, long hi) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= lo && value <= hi ? value : -1;
}
