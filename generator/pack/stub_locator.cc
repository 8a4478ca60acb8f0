/*
 * Finds the stub program by building an ordered list of paths and probing each one until a file
 * identifies itself as a stub for the wanted machine. The search opens the files and judges them
 * by content, and a failed search builds the same list again for its message.
 */
#include "generator/pack/stub_locator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/bundle/stub_identity.h"

std::vector<std::string> stubCandidates(const std::string& machine) {
  std::vector<std::string> folders;
  std::string self, folder;
  if (readLinkText(kSelfExeLink, 4095, self)) {
    folder = self.substr(0, self.rfind('/') + 1);
    // The folder keeps its trailing slash, so names are appended directly: "/opt/bin/x" gives
    // "/opt/bin/".
    folders.push_back(folder);
    // An installed tree moved as a whole: PREFIX/bin beside PREFIX/lib.
    folders.push_back(folder + "../lib/qzv-sfx/");
  }
  folders.push_back(std::string(kInstalledStubDir) + "/");
  std::vector<std::string> places;
  for (const std::string& place : folders) {
    places.push_back(place + "sfx_stub-" + machine);
    // The plain name carries no machine, so it is tried for the host's alone.
    if (machine == hostMachine()) places.push_back(place + "sfx_stub");
  }
  if (!folder.empty()) places.push_back(folder + "../build-" + machine + "/sfx_stub");
  return places;
}

std::string defaultStubPath(const std::string& machine) {
  for (const std::string& place : stubCandidates(machine)) {
    const int fd = open(place.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    StubIdentity identity;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      identity = readStubIdentity(fd, static_cast<uint64_t>(st.st_size));
    }
    close(fd);
    // The machine read from the file decides, not its name: a plain "sfx_stub" built for another
    // machine is passed over.
    if (stubUnusableReason(identity, dynamicStubAllowed()).empty() && identity.machine == machine) {
      return place;
    }
  }
  return "";
}

int locateStub(std::string& machine, std::string& path) {
  // The caller's string is filled in too, so it learns which machine was chosen.
  if (machine.empty()) machine = hostMachine();
  path = defaultStubPath(machine);
  if (!path.empty()) return 0;
  std::string places;
  for (const std::string& place : stubCandidates(machine)) places += "\n  " + place;
  printError("no stub for %s found; give --stub FILE. Looked at:%s\n", machine.c_str(),
             places.c_str());
  return 1;
}

bool dynamicStubAllowed() {
#ifdef SFX_SANITIZER_BUILD
  return getenv("SFX_ALLOW_DYNAMIC_STUB") != nullptr;
#else
  return false;
#endif
}
