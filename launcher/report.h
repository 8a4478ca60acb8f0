// The one way the stub writes its messages, so every line has the same form:
// errors "-E- " on standard error, information "-I- " on standard output,
// and plain text (banners, progress, extraction lines) on standard output.
#pragma once

void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text of a saved errno value.
const char* errorText(int savedErrno);

// printError's prefix, "-E- " unless a program sets its own.
void setErrorPrefix(const char* prefix);
