#pragma once

#include <string>

// A fresh version-4 UUID in its canonical upper-case text form (36
// characters), from the system's entropy source.
std::string newRequestUUID();
