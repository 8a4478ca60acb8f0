// A file the generator writes whole or not at all: written beside its
// final path under a temporary name and renamed into place only when
// complete, so that OUT is never left partial.
#pragma once

#include <string>

struct OutputFile {
  std::string path;       // where it goes
  std::string temporary;  // where it is written
  int fd = -1;
};

// Creates the temporary file beside `path`. 0, or 1 after "cannot create a
// file beside 'PATH': " and the system's reason.
int createOutputFile(const std::string& path, OutputFile& out);

// Each 0, or the errno of the failure.
int makeOutputExecutable(OutputFile& out);  // mode 0755
// A close that fails (a network file system's late write error) is a
// failed write.
int closeOutputFile(OutputFile& out);
// Renames the closed file into place.
int placeOutputFile(OutputFile& out);

// Closes and removes the temporary file, whatever was written to it.
void discardOutputFile(OutputFile& out);

// `text` into `path`, replaced whole: 0, or 1 after "cannot write the
// WHAT 'PATH': " and the system's reason.
int writeWholeFile(const std::string& path, const std::string& text, const char* what);
