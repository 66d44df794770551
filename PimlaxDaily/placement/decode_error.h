#pragma once

#include <string>

#include "runtime/expected.h"

// Why a keyed record could not be decoded: the member path and the fault, in
// English ("gpu_inventory.devices[0].support: missing"). Not a text of the
// table: only the plan reader wraps it into a message for people.
struct DecodeError {
  std::string text;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = Expected<T, DecodeError>;
