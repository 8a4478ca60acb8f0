#include "base/report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char* errorPrefix = "-E- ";
// Our last text on standard output left its line open.
bool lineOpen = false;

// The width of the progress line on the screen now; 0 when none is drawn.
size_t progressShown = 0;

// Blanks the progress line and leaves the cursor where it began.
void eraseProgress() {
  if (progressShown == 0) return;
  std::string blank = "\r";
  blank.append(progressShown, ' ');
  blank += '\r';
  ssize_t ignored = write(STDERR_FILENO, blank.data(), blank.size());
  (void)ignored;
  progressShown = 0;
}

int64_t monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void endOpenLine() {
  if (lineOpen) fputc('\n', stdout);
  lineOpen = false;
}

// Formats as vprintf does, onto the end of `text`.
void appendFormattedList(std::string& text, const char* format, va_list args) {
  char line[512];
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    text.append(line, static_cast<size_t>(n));
    return;
  }
  // Long names: format again into room of the right size.
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(longer.data(), longer.size(), format, args);
  longer.pop_back();
  text += longer;
}

// How one kind of message goes out.
enum class Channel {
  kError,    // standard error, with the error prefix
  kWarning,  // standard error, the error prefix and "warning: "
  kNote,     // standard error, "-I- "
  kInfo,     // standard output, "-I- ", on a line of its own
  kLine,     // standard output, plain, on a line of its own
  kText,     // standard output, plain, where the last text left off
};

// The one place that writes a message. A line on standard error comes after
// all of our standard output (both may go to one pipe), and an open line
// ends first; standard output notes whether its line is left open. With
// `savedErrno` (not -1) the system's text for it ends the line.
void emit(Channel channel, int savedErrno, const char* text) {
  const bool toError =
      channel == Channel::kError || channel == Channel::kWarning || channel == Channel::kNote;
  FILE* stream = toError ? stderr : stdout;
  eraseProgress();
  if (channel != Channel::kText) endOpenLine();
  if (toError) fflush(stdout);
  if (channel == Channel::kError || channel == Channel::kWarning) fputs(errorPrefix, stream);
  if (channel == Channel::kWarning) fputs("warning: ", stream);
  if (channel == Channel::kNote || channel == Channel::kInfo) fputs("-I- ", stream);
  fputs(text, stream);
  if (savedErrno != -1) {
    fprintf(stream, "%s\n", strerror(savedErrno));
    if (!toError) lineOpen = false;
    return;
  }
  const size_t length = strlen(text);
  if (!toError && length > 0) lineOpen = text[length - 1] != '\n';
}

void report(Channel channel, int savedErrno, const char* format, va_list args) {
  std::string text;
  appendFormattedList(text, format, args);
  emit(channel, savedErrno, text.c_str());
}

}  // namespace

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kError, -1, format, args);
  va_end(args);
}

void printWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(Channel::kWarning, -1, format, args);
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
  if (!text.empty()) emit(Channel::kLine, -1, text.c_str());
}

void appendFormatted(std::string& text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  appendFormattedList(text, format, args);
  va_end(args);
}

void setErrorPrefix(const char* prefix) { errorPrefix = prefix; }

namespace {

void appendOctal(std::string& shown, unsigned char c) {
  char octal[5];
  snprintf(octal, sizeof octal, "\\%03o", c);
  shown += octal;
}

// How many bytes of `text` from `at` make one well-formed UTF-8 character
// of two bytes or more; 0 when they make none.
size_t utf8Length(std::string_view text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string shownText(std::string_view text, bool escapeBackslash) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      // A terminal takes the C1 controls (U+0080 to U+009F, 0x9B is CSI)
      // as controls, whether UTF-8 encodes them (C2 80 to C2 9F) or a byte
      // stands alone: escaped, every byte. Other characters and other bytes
      // stand as they are.
      const size_t length = utf8Length(text, at);
      const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
      if (c1 || (length == 0 && c <= 0x9F)) {
        for (size_t k = 0; k < (c1 ? 2 : 1); ++k) {
          appendOctal(shown, static_cast<unsigned char>(text[at + k]));
        }
        at += c1 ? 2 : 1;
      } else {
        const size_t take = length == 0 ? 1 : length;
        shown.append(text, at, take);
        at += take;
      }
      continue;
    }
    ++at;
    const char* named = nullptr;
    switch (c) {
      case '\\':
        named = escapeBackslash ? "\\\\" : nullptr;
        break;
      case '\a':
        named = "\\a";
        break;
      case '\b':
        named = "\\b";
        break;
      case '\t':
        named = "\\t";
        break;
      case '\n':
        named = "\\n";
        break;
      case '\v':
        named = "\\v";
        break;
      case '\f':
        named = "\\f";
        break;
      case '\r':
        named = "\\r";
        break;
    }
    if (named != nullptr) {
      shown += named;
    } else if (c < 0x20 || c == 0x7F) {
      appendOctal(shown, c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::string shownName(std::string_view name, bool escapeBackslash) {
  std::string shown = shownText(name, escapeBackslash);
  // Characters begin at every byte but a UTF-8 continuation byte.
  size_t characters = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
    if (++characters > kShownNameCharacters) {
      shown.resize(i);
      return shown + "\u2026 (" + std::to_string(name.size()) + " bytes)";
    }
  }
  return shown;
}

// Bytes in MiB with one decimal, rounded as printf's %.1f rounds (half to
// even): the stub formats no floating point.
namespace {
std::string mebibytes(uint64_t bytes) {
  const uint64_t scaled = bytes % (1 << 20) * 10;
  const uint64_t digit = scaled >> 20, rest = scaled & ((1 << 20) - 1);
  const uint64_t tenths = bytes / (1 << 20) * 10 + digit +
                          (rest > (1 << 19) || (rest == (1 << 19) && (digit & 1) != 0));
  return std::to_string(tenths / 10) + '.' + static_cast<char>('0' + tenths % 10);
}
}  // namespace

std::string progressText(const char* verb, uint64_t bytes, uint64_t totalBytes, uint64_t entries,
                         uint64_t totalEntries) {
  const uint64_t done = totalBytes > 0 ? bytes : entries;
  const uint64_t total = totalBytes > 0 ? totalBytes : totalEntries;
  const unsigned percent =
      total == 0 ? 100 : static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total);
  char text[160];
  snprintf(text, sizeof text, "%s %s of %s MiB, %llu of %llu entries, %u%%", verb,
           mebibytes(bytes).c_str(), mebibytes(totalBytes).c_str(),
           static_cast<unsigned long long>(entries), static_cast<unsigned long long>(totalEntries),
           percent);
  return text;
}

ProgressLine startProgress(const char* verb, uint64_t totalBytes, uint64_t totalEntries,
                           int64_t delayMs) {
  ProgressLine line;
  line.verb = verb;
  line.totalBytes = totalBytes;
  line.totalEntries = totalEntries;
  line.delayMs = delayMs;
  const char* term = getenv("TERM");
  // An open line on a terminal's standard output ("Extracting to ...") is
  // already the sign of life, and the progress would overwrite it.
  line.enabled = isatty(STDERR_FILENO) == 1 && !(term != nullptr && strcmp(term, "dumb") == 0) &&
                 !(lineOpen && isatty(STDOUT_FILENO) == 1);
  if (!line.enabled) return line;
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) line.columns = size.ws_col;
  line.startMs = monotonicMs();
  return line;
}

void showProgress(ProgressLine& line, uint64_t bytes, uint64_t entries) {
  if (!line.enabled) return;
  const int64_t now = monotonicMs();
  if (now - line.startMs < line.delayMs || (line.drawnMs >= 0 && now - line.drawnMs < 100)) return;
  line.drawnMs = now;
  std::string text = progressText(line.verb, bytes, line.totalBytes, entries, line.totalEntries);
  // One row only: a line that wraps cannot be redrawn in place.
  if (line.columns > 1 && text.size() >= line.columns) text.resize(line.columns - 1);
  const size_t width = text.size();
  // A shorter line than the last leaves none of the last behind.
  if (progressShown > width) text.append(progressShown - width, ' ');
  fflush(stdout);
  std::string out = "\r" + text + "\r";
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
  progressShown = std::max(progressShown, width);
}

void endProgress() { eraseProgress(); }
