#pragma once

#include <sys/types.h>

// Takes over a child that the runner stopped waiting for: a detached thread
// reads and drops its output until the pipe closes and reaps the child as soon
// as it exits. Pass pid -1 when the child was already reaped, and pidFd -1
// when the kernel gave none. Takes ownership of both descriptors.
void reapDetached(pid_t pid, int pipeFd, int pidFd);
