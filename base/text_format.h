// printf's formatting for what this project's messages use, without the C
// library's: the static stub formats with it (launcher/lean_runtime.cc), so
// that it carries none of glibc's printf, which brings floating point,
// wide characters, locales and iconv along.
//
// Conversions d i u o x X c s p and %, flags - 0 + space #, a width and a
// precision (either may be *), lengths hh h l ll j z t. No floating point:
// such a conversion, or one not listed, is copied as it stands.
#pragma once

#include <cstdarg>
#include <cstddef>

// As vsnprintf: writes at most `room` bytes, NUL included, and returns the
// length the whole text has.
int formatList(char* out, size_t room, const char* format, va_list args);
