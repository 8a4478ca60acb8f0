#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* errorPrefix = "-E- ";
// Our last text on standard output left its line open.
bool lineOpen = false;

const char* errorText(int savedErrno) { return strerror(savedErrno); }

// Formats end in literal text, so their last character is the line's.
void noteLineEnd(const char* format) {
  size_t length = strlen(format);
  if (length > 0) lineOpen = format[length - 1] != '\n';
}

void endOpenLine() {
  if (lineOpen) fputc('\n', stdout);
  lineOpen = false;
}

void writeTo(FILE* stream, const char* prefix, const char* format, va_list args) {
  fputs(prefix, stream);
  vfprintf(stream, format, args);
}

// Our own output must come before a line on standard error when both go to
// one pipe, and an open line ends before it.
void beginErrorLine() {
  endOpenLine();
  fflush(stdout);
}

}  // namespace

void printError(const char* format, ...) {
  beginErrorLine();
  va_list args;
  va_start(args, format);
  writeTo(stderr, errorPrefix, format, args);
  va_end(args);
}

void printInfo(const char* format, ...) {
  endOpenLine();
  va_list args;
  va_start(args, format);
  writeTo(stdout, "-I- ", format, args);
  va_end(args);
  noteLineEnd(format);
}

void printText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeTo(stdout, "", format, args);
  va_end(args);
  noteLineEnd(format);
}

void printLine(const char* format, ...) {
  endOpenLine();
  va_list args;
  va_start(args, format);
  writeTo(stdout, "", format, args);
  va_end(args);
  noteLineEnd(format);
}

void printLines(const std::string& text) {
  if (text.empty()) return;
  endOpenLine();
  fputs(text.c_str(), stdout);
  lineOpen = text.back() != '\n';
}

void appendFormatted(std::string& text, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    text.append(line, static_cast<size_t>(n));
    return;
  }
  // Long names: format again into room of the right size.
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  longer.pop_back();
  text += longer;
}

void printNote(const char* format, ...) {
  beginErrorLine();
  va_list args;
  va_start(args, format);
  writeTo(stderr, "-I- ", format, args);
  va_end(args);
}

void printSystemError(int savedErrno, const char* format, ...) {
  beginErrorLine();
  va_list args;
  va_start(args, format);
  writeTo(stderr, errorPrefix, format, args);
  va_end(args);
  fprintf(stderr, "%s\n", errorText(savedErrno));
}

void printSystemText(int savedErrno, const char* format, ...) {
  endOpenLine();
  va_list args;
  va_start(args, format);
  writeTo(stdout, "", format, args);
  va_end(args);
  printf("%s\n", errorText(savedErrno));
  lineOpen = false;
}

void setErrorPrefix(const char* prefix) { errorPrefix = prefix; }
