// Processes and their parents, as /proc tells them.
#pragma once

#include <sys/types.h>

// The parent of `pid`, from /proc/PID/stat; -1 when it cannot be read.
pid_t parentProcess(pid_t pid);
