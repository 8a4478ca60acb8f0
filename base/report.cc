#include "base/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char* errorPrefix = "-E- ";
// Our last text on standard output left its line open.
bool lineOpen = false;

void endOpenLine() {
  if (lineOpen) fputc('\n', stdout);
  lineOpen = false;
}

// How one kind of message goes out.
enum class Channel {
  kError,  // standard error, with the error prefix
  kNote,   // standard error, "-I- "
  kInfo,   // standard output, "-I- ", on a line of its own
  kLine,   // standard output, plain, on a line of its own
  kText,   // standard output, plain, where the last text left off
};

// The one place that writes a message. A line on standard error comes after
// all of our standard output (both may go to one pipe), and an open line
// ends first; standard output notes whether its line is left open. With
// `savedErrno` (not -1) the system's text for it ends the line.
void report(Channel channel, int savedErrno, const char* format, va_list args) {
  const bool toError = channel == Channel::kError || channel == Channel::kNote;
  FILE* stream = toError ? stderr : stdout;
  if (channel != Channel::kText) endOpenLine();
  if (toError) fflush(stdout);
  if (channel == Channel::kError) fputs(errorPrefix, stream);
  if (channel == Channel::kNote || channel == Channel::kInfo) fputs("-I- ", stream);
  vfprintf(stream, format, args);
  if (savedErrno != -1) {
    fprintf(stream, "%s\n", strerror(savedErrno));
    if (!toError) lineOpen = false;
    return;
  }
  // Formats end in literal text, so their last character is the line's.
  const size_t length = strlen(format);
  if (!toError && length > 0) lineOpen = format[length - 1] != '\n';
}

}  // namespace

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kError, -1, format, args);
  va_end(args);
}

void printInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kInfo, -1, format, args);
  va_end(args);
}

void printText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kText, -1, format, args);
  va_end(args);
}

void printLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kLine, -1, format, args);
  va_end(args);
}

void printNote(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kNote, -1, format, args);
  va_end(args);
}

void printSystemError(int savedErrno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kError, savedErrno, format, args);
  va_end(args);
}

void printSystemText(int savedErrno, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kLine, savedErrno, format, args);
  va_end(args);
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

void setErrorPrefix(const char* prefix) { errorPrefix = prefix; }
