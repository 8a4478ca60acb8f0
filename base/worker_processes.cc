/*
 * Forks processes around one atomic counter in anonymous shared memory, then signals and reaps
 * them. startWorkers maps the counter before forking, so each child inherits the same page, and
 * records the pids that the other two functions walk. killWorkers only signals; waitForWorkers
 * must still follow to reap the children and unmap the counter, even when no process was started.
 */
#include "base/worker_processes.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include "base/signals.h"

int usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

void* mapSharedMemory(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void unmapSharedMemory(void* memory, size_t bytes) {
  if (memory != nullptr) munmap(memory, bytes);
}

WorkerProcesses startWorkers(int count, bool withReports, const WorkerBody& work) {
  WorkerProcesses workers;
  void* memory = mapSharedMemory(sizeof(std::atomic<uint64_t>));
  if (memory == nullptr) return workers;
  workers.counter = new (memory) std::atomic<uint64_t>(0);
  fflush(nullptr);
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    int pipeFds[2] = {-1, -1};
    if (withReports && pipe2(pipeFds, O_CLOEXEC) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      // A worker never outlives the stub (SIGKILL, the OOM killer): it dies
      // with it, or at once when it is gone already.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      if (withReports) close(pipeFds[0]);
      // These are the read ends of earlier workers' pipes, inherited through fork; kept open here,
      // they would hide from those workers that the caller had closed its end.
      for (int fd : workers.reports) close(fd);
      work(*workers.counter, pipeFds[1]);
      _exit(0);
    }
    // Closed before the next fork, so that no later worker inherits it and the reader meets end of
    // file once this worker ends.
    if (withReports) close(pipeFds[1]);
    if (pid < 0) {
      if (withReports) close(pipeFds[0]);
      break;
    }
    workers.pids.push_back(pid);
    if (withReports) workers.reports.push_back(pipeFds[0]);
  }
  return workers;
}

void killWorkers(const WorkerProcesses& workers) {
  for (pid_t pid : workers.pids) kill(pid, SIGKILL);
}

bool waitForWorkers(WorkerProcesses& workers, bool passStops) {
  bool allWell = true;
  for (pid_t pid : workers.pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
      if (passStops && stopSignal() != 0) kill(pid, stopSignal());
    }
    // A worker ended by a signal, as after killWorkers, counts as failed too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) allWell = false;
  }
  unmapSharedMemory(workers.counter, sizeof(std::atomic<uint64_t>));
  workers.counter = nullptr;
  return allWell;
}
