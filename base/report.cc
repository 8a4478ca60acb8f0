#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* errorPrefix = "-E- ";

const char* errorText(int savedErrno) { return strerror(savedErrno); }

void writeTo(FILE* stream, const char* prefix, const char* format, va_list args) {
  fputs(prefix, stream);
  vfprintf(stream, format, args);
}

void writeError(const char* format, va_list args) {
  // Our own output must come before the error when both go to one pipe.
  fflush(stdout);
  writeTo(stderr, errorPrefix, format, args);
}

}  // namespace

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeError(format, args);
  va_end(args);
}

void printInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeTo(stdout, "-I- ", format, args);
  va_end(args);
}

void printText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeTo(stdout, "", format, args);
  va_end(args);
}

void printSystemError(int savedErrno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeError(format, args);
  va_end(args);
  fprintf(stderr, "%s\n", errorText(savedErrno));
}

void printSystemText(int savedErrno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeTo(stdout, "", format, args);
  va_end(args);
  printf("%s\n", errorText(savedErrno));
}

void setErrorPrefix(const char* prefix) { errorPrefix = prefix; }
