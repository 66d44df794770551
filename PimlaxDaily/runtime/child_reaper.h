#pragma once

#include <sys/types.h>

#include <functional>

// Takes over a child that the runner stopped waiting for: a detached thread
// reads and drops its output until the pipe closes and reaps the child as soon
// as it exits. Pass pid -1 when the child was already reaped, and pidFd -1
// when the kernel gave none. Takes ownership of both descriptors. `reaped`,
// when given, is called once the child has been reaped.
void reapDetached(pid_t pid, int pipeFd, int pidFd, std::function<void()> reaped = {});
