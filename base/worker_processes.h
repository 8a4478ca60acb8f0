// Work shared out among forked processes: in the static stub a process costs
// a few kilobytes where threads would pull in the resolver's code. A counter
// in memory they all see hands out the numbers 0, 1, 2, ... one to each taker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// The CPUs this process may run on (its affinity mask), at least 1.
int usableCpus();

// Memory shared with the processes forked after it is mapped, zero-filled;
// nullptr when it cannot be had.
void* mapSharedMemory(size_t bytes);
void unmapSharedMemory(void* memory, size_t bytes);

struct WorkerProcesses {
  std::vector<pid_t> pids;
  // With reports: the read end of each one's pipe, in the order of pids;
  // the caller reads and closes them.
  std::vector<int> reports;
  std::atomic<uint64_t>* counter = nullptr;
};

using WorkerBody = std::function<void(std::atomic<uint64_t>& next, int report)>;

// Forks up to `count` processes (fewer when the system gives no more), once
// our buffered output is written: nothing of ours may be written twice. Each
// runs `work` with the shared counter and the write end of its report pipe
// (-1 without reports), then ends with _exit(0). No pids when not one could
// be started.
WorkerProcesses startWorkers(int count, bool withReports, const WorkerBody& work);

// Ends every worker at once, however it is: stopped, or deaf to signals.
void killWorkers(const WorkerProcesses& workers);

// Waits for every worker; with `passStops` a stopping signal that arrives
// meanwhile is sent on to them (base/signals.h). True when each exited with
// 0. Then the counter is given back.
bool waitForWorkers(WorkerProcesses& workers, bool passStops);
