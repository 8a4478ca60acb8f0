/*
 * Writes a file under a temporary name and renames it into place, in the order create, write,
 * close, place. A cleared descriptor or temporary name marks what is already done, so
 * discardOutputFile can follow a failure at any step.
 */
#include "generator/bundle/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd_io.h"
#include "base/report.h"

int createOutputFile(const std::string& path, OutputFile& out) {
  out.path = path;
  out.temporary = path + ".tmpXXXXXX";
  // mkstemp fills in the X's within the string itself, which then holds the real name.
  out.fd = mkstemp(out.temporary.data());
  if (out.fd < 0) {
    printSystemError(errno, "cannot create a file beside '%s': ", path.c_str());
    out.temporary.clear();
    return 1;
  }
  return 0;
}

int makeOutputExecutable(OutputFile& out) { return fchmod(out.fd, 0755) == 0 ? 0 : errno; }

int closeOutputFile(OutputFile& out) {
  const int error = close(out.fd) == 0 ? 0 : errno;
  // Cleared even when close failed, so that discardOutputFile does not close the same number
  // again.
  out.fd = -1;
  return error;
}

int placeOutputFile(OutputFile& out) {
  if (rename(out.temporary.c_str(), out.path.c_str()) != 0) return errno;
  out.temporary.clear();
  return 0;
}

void discardOutputFile(OutputFile& out) {
  if (out.fd >= 0) close(out.fd);
  out.fd = -1;
  if (!out.temporary.empty()) unlink(out.temporary.c_str());
  out.temporary.clear();
}

int writeWholeFile(const std::string& path, const std::string& text, const char* what) {
  OutputFile out;
  if (createOutputFile(path, out) != 0) return 1;
  // The errno is kept here because the cleanup below could change it before the message is
  // printed.
  int error = writeAll(out.fd, text.data(), text.size()) ? 0 : errno;
  if (error == 0) error = closeOutputFile(out);
  if (error == 0) error = placeOutputFile(out);
  if (error != 0) {
    discardOutputFile(out);
    printSystemError(error, "cannot write the %s '%s': ", what, path.c_str());
    return 1;
  }
  return 0;
}
