// What the stub's extraction and the generator's inspection both read of a
// zip entry through minizip, and the rule for names that are never unpacked.
#pragma once

#include <minizip/unzip.h>

#include <string>

// The current entry's info and its whole stored name, however long.
int readEntryInfo(unzFile handle, unz_file_info64& info, std::string& name);

// Names the extraction passes over: absolute, or with a ".." component.
bool escapesDestination(const std::string& name);
