#pragma once
// What ps shows for a process the service forks without starting another
// program: by default the service's own command line, which reads as a
// second service. The program hands over its arguments' memory at start;
// a forked child then writes its own title over it.

namespace process_title {

// Called once from main, before any thread starts: the memory of argv[0]
// through the last argument becomes the room for a child's title.
void remember(int argc, char** argv);

// In a forked child: its name (`comm`, the first 15 bytes of `name`, which
// top, pgrep and pkill match) and its command line (`title`, cut to the room
// the arguments had; nothing when main never handed it over). System calls
// and plain memory writes only, so it is safe between fork and exit of a
// threaded process.
void set_in_child(const char* name, const char* title);

}  // namespace process_title
