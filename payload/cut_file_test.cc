/*
 * Runs cutFileLine on real stub programs and on two files that are no complete ELF program. The
 * expected sizes are computed from the stub just read, so they follow a stub whose size changes.
 * Each variant is written to a temporary directory and opened afresh by lineFor.
 */
#include "payload/cut_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

std::string lineFor(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  std::string line = cutFileLine(fd);
  close(fd);
  return line;
}

// Real stubs of both byte orders, whole, cut inside the program, and with
// part of an archive after them.
TEST(CutFile, SaysWhereAFileEndsShortOfItsProgramOrTrailer) {
  ScopedTempDir temp;
  std::vector<std::string> stubs = {stubPath()};
  const StubMachine s390x = stubMachine("s390x");
  // A missing s390x stub is passed over unless the environment variable demands every machine.
  if (!s390x.unavailable.empty() && getenv("SFX_REQUIRE_ALL_MACHINES") != nullptr) {
    ADD_FAILURE() << s390x.unavailable;
  }
  if (exists(s390x.stub)) stubs.push_back(s390x.stub);
  for (const std::string& stub : stubs) {
    SCOPED_TRACE(stub);
    const std::string bytes = readFile(stub);
    EXPECT_EQ(lineFor(stub), "");
    // The ELF header survives at the front; the stub must be longer than 100000 bytes for this to
    // be a cut.
    writeFile(temp / "head.run", bytes.substr(0, 100000));
    EXPECT_EQ(lineFor(temp / "head.run"),
              "The file looks incomplete: it is 100000 bytes, and its program alone needs " +
                  std::to_string(bytes.size()) + " (a download or copy cut short?)\n");
    // 4 signature bytes and 26 more make the 30 bytes named below.
    writeFile(temp / "part.run", bytes + "PK\3\4" + std::string(26, 'x'));
    EXPECT_EQ(lineFor(temp / "part.run"),
              "The file looks incomplete: it is " + std::to_string(bytes.size() + 30) +
                  " bytes, and what follows its program (30 bytes) ends before any "
                  "trailer (a download or copy cut short?)\n");
  }
  writeFile(temp / "text", std::string(200, 'x'));
  EXPECT_EQ(lineFor(temp / "text"), "");
  // Its magic is right, but 4 bytes cannot fill the 64-byte header read; the 200 bytes above can,
  // and fail on the magic.
  writeFile(temp / "tiny", "\177ELF");
  EXPECT_EQ(lineFor(temp / "tiny"), "");
}

}  // namespace
