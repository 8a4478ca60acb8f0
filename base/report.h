// The one way our programs write their messages, so every line has the same
// form: errors "-E- " on standard error, information "-I- " on standard output,
// and plain text (banners, progress, extraction lines) on standard output.
#pragma once

#include <string>

void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text; it may leave a line open ("Extracting to ... ...") for the next to end.
void printText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Plain text that begins a line of its own: an open line is ended first.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines already formatted (each ending in a line end) that begin a line of their own.
void printLines(const std::string& text);
// Formats as printf does, onto the end of `text`: lines kept to be printed later.
void appendFormatted(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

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
