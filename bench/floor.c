// The floor of a whole run: what the fastest program this machine can run
// does to put a corpus's files on disk and take them away, with nothing to
// inflate or check. Built static, as the stub is, so that starting it costs
// the same.
//
//   floor pack DIR OUT          writes DIR's tree into OUT (read by "run")
//   floor run PACK METHOD N [FROM LENGTH]
//                               in a fresh /tmp folder: with FROM, the
//                               archive copy a run makes (LENGTH bytes of
//                               FROM, copy_file_range); the tree from PACK
//                               (mapped: in memory) by N processes, each
//                               taking runs of neighbouring entries, its
//                               run.sh through sh -c, then all removed;
//                               METHOD write, mmap (fallocate, then copy
//                               into a mapping) or copy (copy_file_range)
//   floor tiny SIZE SCRIPT      what a run of one small script must do: its
//                               payload's trailer read from the end of its
//                               own file, a fresh folder, an archive copy
//                               of SIZE bytes, the extraction folder
//                               (NAME-dir) in it, the script written there,
//                               sh -c in that folder, removal
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void die(const char* what) {
  perror(what);
  exit(1);
}

// LENGTH bytes of `in` from `at` to the end of `out`: in the kernel where it
// can (copy_file_range), else read and written, as the stub does between
// two file systems.
static void copyRange(int in, loff_t at, int out, uint64_t length) {
  static char buffer[1 << 19];
  while (length > 0) {
    ssize_t n = copy_file_range(in, &at, out, NULL, length, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      n = pread(in, buffer, length < sizeof buffer ? length : sizeof buffer, at);
      if (n > 0 && write(out, buffer, (size_t)n) != n) die("write");
      if (n > 0) at += n;
    }
    if (n <= 0) die("copy_file_range");
    length -= (uint64_t)n;
  }
}

// The pack: for each entry "TYPE MODE SIZE LENGTH\n", the path of LENGTH
// bytes, then SIZE bytes (a file's data, a link's target). Folders first
// (nftw's pre-order gives each before what it holds).
static FILE* packOut;
static size_t rootLength;

static int packOne(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)ftw;
  if (strlen(path) <= rootLength) return 0;
  const char* name = path + rootLength + 1;
  if (flag == FTW_D) {
    fprintf(packOut, "d %o 0 %zu\n%s", (unsigned)(st->st_mode & 07777), strlen(name), name);
  } else if (flag == FTW_SL) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target);
    if (n < 0) die(path);
    fprintf(packOut, "l 777 %zd %zu\n%s", n, strlen(name), name);
    fwrite(target, 1, (size_t)n, packOut);
  } else if (flag == FTW_F) {
    fprintf(packOut, "f %o %lld %zu\n%s", (unsigned)(st->st_mode & 07777),
            (long long)st->st_size, strlen(name), name);
    FILE* in = fopen(path, "rb");
    if (in == NULL) die(path);
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, packOut);
    fclose(in);
  }
  return 0;
}

struct Entry {
  char type;
  mode_t mode;
  uint64_t size, dataOffset;
  char path[4096];
};

static struct Entry* entries;
static size_t count;
static const char* pack;
static int packFd;
static char root[64];
static const char* method;
// Shared by the processes: the next entry to take.
static atomic_size_t* nextFile;
// Processes, not threads: threads of one process contend for its table of
// descriptors, and neighbouring entries share a folder's lock.
enum { kRun = 32 };

static void parsePack(size_t length) {
  size_t at = 0, room = 1024;
  entries = malloc(room * sizeof *entries);
  while (at < length) {
    struct Entry* e;
    if (count == room) entries = realloc(entries, (room *= 2) * sizeof *entries);
    e = &entries[count++];
    unsigned mode;
    unsigned long long size;
    size_t pathLength;
    // The header line alone: sscanf measures the whole string it reads.
    char line[96];
    const char* end = memchr(pack + at, '\n', length - at < sizeof line ? length - at : sizeof line);
    if (end == NULL) die("pack");
    memcpy(line, pack + at, (size_t)(end - (pack + at)));
    line[end - (pack + at)] = '\0';
    if (sscanf(line, "%c %o %llu %zu", &e->type, &mode, &size, &pathLength) != 4) die("pack");
    at += (size_t)(end - (pack + at)) + 1;
    snprintf(e->path, sizeof e->path, "%s/%.*s", root, (int)pathLength, pack + at);
    at += pathLength;
    e->mode = mode;
    e->size = size;
    e->dataOffset = at;
    at += size;
  }
}

static void writeFile(const struct Entry* e) {
  // A shared writable mapping needs the file open for reading too.
  int fd = open(e->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, e->mode | 0600);
  if (fd < 0) die(e->path);
  const char* data = pack + e->dataOffset;
  if (strcmp(method, "mmap") == 0 && e->size > 0) {
    if (fallocate(fd, 0, 0, (off_t)e->size) != 0) die("fallocate");
    void* to = mmap(NULL, e->size, PROT_WRITE, MAP_SHARED, fd, 0);
    if (to == MAP_FAILED) die("mmap");
    memcpy(to, data, e->size);
    munmap(to, e->size);
  } else if (strcmp(method, "copy") == 0) {
    copyRange(packFd, (loff_t)e->dataOffset, fd, e->size);
  } else {
    for (uint64_t done = 0; done < e->size;) {
      ssize_t n = write(fd, data + done, e->size - done);
      if (n <= 0) die("write");
      done += (uint64_t)n;
    }
  }
  close(fd);
}

static void writer(size_t i) {
  if (entries[i].type == 'f') writeFile(&entries[i]);
}

static void remover(size_t i) {
  if (entries[i].type != 'd' && unlink(entries[i].path) != 0) die("unlink");
}

static void onProcesses(void (*work)(size_t), int processes) {
  atomic_store(nextFile, 0);
  if (processes > 64) processes = 64;
  pid_t pids[64];
  int started = 0;
  for (int p = 1; p < processes; ++p) {
    pids[started] = fork();
    if (pids[started] == 0) processes = 0;  // a worker: takes its turns below
    if (pids[started] <= 0) break;
    ++started;
  }
  for (;;) {
    const size_t first = atomic_fetch_add(nextFile, kRun);
    if (first >= count) break;
    for (size_t i = first; i < count && i < first + kRun; ++i) work(i);
  }
  if (processes == 0) _exit(0);
  for (int p = 0; p < started; ++p) {
    int status;
    waitpid(pids[p], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("worker");
  }
}

static void runScript(const char* script) {
  pid_t pid;
  char* argv[] = {"sh", "-c", (char*)script, NULL};
  if (posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ) != 0) die("spawn");
  int status;
  waitpid(pid, &status, 0);
}

static void makeRoot(void) {
  strcpy(root, "/tmp/sfxfloor_XXXXXX");
  if (mkdtemp(root) == NULL) die("mkdtemp");
}

// The archive copy, as a run makes it: in the kernel, from the bundle.
static void copyArchive(const char* from, uint64_t length) {
  char path[128];
  snprintf(path, sizeof path, "%s/archive.zip", root);
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) die(path);
  copyRange(in, 0, out, length);
  close(in);
  close(out);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "pack") == 0) {
    packOut = fopen(argv[3], "wb");
    if (packOut == NULL) die(argv[3]);
    rootLength = strlen(argv[2]);
    if (nftw(argv[2], packOne, 64, FTW_PHYS) != 0) die("nftw");
    return fclose(packOut) == 0 ? 0 : 1;
  }
  if ((argc == 5 || argc == 7) && strcmp(argv[1], "run") == 0) {
    method = argv[3];
    packFd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (packFd < 0 || fstat(packFd, &st) != 0) die(argv[2]);
    pack = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, packFd, 0);
    if (pack == MAP_FAILED) die("mmap");
    makeRoot();
    if (argc == 7) copyArchive(argv[5], (uint64_t)atoll(argv[6]));
    parsePack((size_t)st.st_size);
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].type == 'd' && mkdir(entries[i].path, entries[i].mode | 0700) != 0)
        die("mkdir");
    }
    nextFile = mmap(NULL, sizeof *nextFile, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
                    0);
    if (nextFile == MAP_FAILED) die("mmap");
    const int processes = atoi(argv[4]);
    onProcesses(writer, processes);
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].type != 'l') continue;
      char target[4096];
      snprintf(target, sizeof target, "%.*s", (int)entries[i].size, pack + entries[i].dataOffset);
      if (symlink(target, entries[i].path) != 0) die("symlink");
    }
    char script[128];
    snprintf(script, sizeof script, "%s/run.sh", root);
    runScript(script);
    onProcesses(remover, processes);
    for (size_t i = count; i-- > 0;) {
      if (entries[i].type == 'd' && rmdir(entries[i].path) != 0) die("rmdir");
    }
    if (argc == 7) {
      char path[128];
      snprintf(path, sizeof path, "%s/archive.zip", root);
      unlink(path);
    }
    return rmdir(root) == 0 ? 0 : 1;
  }
  if (argc == 4 && strcmp(argv[1], "tiny") == 0) {
    const size_t size = (size_t)atoll(argv[2]);
    char* archive = calloc(1, size + 1);
    // A run finds its payload at the end of its own file.
    char tail[4096];
    int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (self < 0 || fstat(self, &st) != 0) die("/proc/self/exe");
    const off_t from = st.st_size > (off_t)sizeof tail ? st.st_size - (off_t)sizeof tail : 0;
    if (pread(self, tail, sizeof tail, from) < 0) die("pread");
    close(self);
    makeRoot();
    char path[128], folder[128], script[160];
    snprintf(path, sizeof path, "%s/archive.zip", root);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, archive, size) != (ssize_t)size) die(path);
    close(fd);
    snprintf(folder, sizeof folder, "%s/tiny-dir", root);
    if (mkdir(folder, 0755) != 0) die(folder);
    snprintf(script, sizeof script, "%s/run.sh", folder);
    fd = open(script, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0 || write(fd, argv[3], strlen(argv[3])) < 0) die(script);
    close(fd);
    if (chdir(folder) != 0) die(folder);
    runScript(script);
    if (chdir("/") != 0) die("/");
    unlink(script);
    rmdir(folder);
    unlink(path);
    return rmdir(root) == 0 ? 0 : 1;
  }
  fprintf(stderr,
          "usage: floor pack DIR OUT | floor run PACK write|mmap|copy N [FROM LENGTH] | "
          "floor tiny SIZE SCRIPT\n");
  return 2;
}
