// The one way our programs write their messages, so every line has the same
// form: errors "-E- " on standard error, information "-I- " on standard output,
// and plain text (banners, progress, extraction lines) on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text; it may leave a line open ("Extracting to ... ...") for the next to end.
void printText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text that begins a line of its own: an open line is ended first.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines already formatted (each ending in a line end) that begin a line of their own.
void printLines(const std::string& text);
// A text that comes from a bundle (an entry name, a command), as a message
// shows it: control characters and DEL escaped as ls -b escapes them ("\n",
// "\033"), so that no name can move the cursor, erase a line or forge one.
// With `escapeBackslash` a backslash is doubled too, and the text reads
// back unambiguously (the generator's listings).
std::string shownText(std::string_view text, bool escapeBackslash = false);
// An entry's name as a message shows it: as shownText, and cut after its
// first kShownNameCharacters characters, with "…" and its whole length, so
// that a name of 64 KiB does not bury the line it is in.
inline constexpr size_t kShownNameCharacters = 200;
std::string shownName(std::string_view name, bool escapeBackslash = false);

// Formats as printf does, onto the end of `text`: lines kept to be printed later.
void appendFormatted(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// As printError, "warning: " after the prefix: the work goes on.
void printWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Information that must stay apart from the command's output: "-I- " on standard error.
void printNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As printError and printLine, followed by the system's text for a saved
// errno value and a line end: the format ends where that text goes
// ("Failed to access directory %s: ").
void printSystemError(int savedErrno, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void printSystemText(int savedErrno, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printError's prefix, "-E- " unless a program sets its own.
void setErrorPrefix(const char* prefix);

// A self-updating line on a terminal's standard error for long work
// ("Unpacking 45.2 of 180.0 MiB, 1204 of 2041 entries, 25%"). It is drawn
// only where a person looks: standard error a terminal, TERM not "dumb",
// no line of ours left open on a terminal's standard output; only after the
// work has taken `delayMs` (0.3 s), at most 10 times a second. Any message erases it
// first, so it never mixes with lines that stay.
struct ProgressLine {
  const char* verb = "";
  uint64_t totalBytes = 0, totalEntries = 0;
  bool enabled = false;
  int64_t startMs = 0;
  int64_t delayMs = 0;
  int64_t drawnMs = -1;
  unsigned columns = 0;  // the terminal's width, 0 when unknown
};
ProgressLine startProgress(const char* verb, uint64_t totalBytes, uint64_t totalEntries,
                           int64_t delayMs = 300);
void showProgress(ProgressLine& line, uint64_t bytes, uint64_t entries);
// Erases a drawn line: before the command starts, before any message.
void endProgress();
// The line's words.
std::string progressText(const char* verb, uint64_t bytes, uint64_t totalBytes, uint64_t entries,
                         uint64_t totalEntries);
