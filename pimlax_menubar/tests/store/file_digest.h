#pragma once

// The SHA-256 of a file as the controller start checks it, "" when unreadable.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "store/controller_start.h"

inline std::string digestOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto digest = store::controller::sha256Hex(fd);
  if (fd >= 0) close(fd);
  return digest.value_or("");
}
