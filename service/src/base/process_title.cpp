#include "base/process_title.h"

#include <sys/prctl.h>
#include <algorithm>
#include <cstring>

namespace process_title {
namespace {

char* room = nullptr;
std::size_t room_size = 0;

}  // namespace

void remember(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  // The kernel lays the arguments end to end; only a run that is contiguous
  // is taken, so that no byte outside them is ever written.
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc && argv[i] == end; ++i) end += std::strlen(argv[i]) + 1;
  room = argv[0];
  room_size = static_cast<std::size_t>(end - argv[0]);
}

void set_in_child(const char* name, const char* title) {
  ::prctl(PR_SET_NAME, name, 0, 0, 0);
  if (room == nullptr || room_size == 0) return;
  // The last byte stays a terminator, and every byte past the title is one
  // too: ps shows the title alone.
  const std::size_t length = std::min(std::strlen(title), room_size - 1);
  std::memcpy(room, title, length);
  std::memset(room + length, 0, room_size - length);
}

}  // namespace process_title
