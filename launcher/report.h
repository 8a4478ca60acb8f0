// The one way the stub writes its messages, so every line has the same form:
// errors "-E- " on standard error, information "-I- " on standard output,
// and plain text (banners, progress, extraction lines) on standard output.
#pragma once

void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text of a saved errno value.
const char* errorText(int savedErrno);

// The generator's form: "qzv_fwsfx_gen: " and the text, on standard error.
void printToolError(const char* format, ...) __attribute__((format(printf, 1, 2)));
