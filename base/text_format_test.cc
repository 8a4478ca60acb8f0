#include "base/text_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string ours(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char out[256];
  const int length = formatList(out, sizeof out, format, args);
  va_end(args);
  return std::to_string(length) + ":" + out;
}

std::string glibc(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char out[256];
  const int length = vsnprintf(out, sizeof out, format, args);
  va_end(args);
  return std::to_string(length) + ":" + out;
}

// Each format with its arguments, formatted by both.
#define EXPECT_AS_GLIBC(...) EXPECT_EQ(ours(__VA_ARGS__), glibc(__VA_ARGS__)) << #__VA_ARGS__

TEST(TextFormat, FormatsAsTheCLibraryDoes) {
  EXPECT_AS_GLIBC("plain text, 100%% sure");
  EXPECT_AS_GLIBC("%s|%10s|%-10s|%.3s|%-6.2s|", "name", "right", "left", "cut here", "ab");
  EXPECT_AS_GLIBC("%s %.*s %*s", static_cast<const char*>(nullptr), 2, "precision", -6, "w");
  EXPECT_AS_GLIBC("%d %i %d %d", 0, -1, INT32_MAX, INT32_MIN);
  EXPECT_AS_GLIBC("%5d|%-5d|%05d|%+d|% d|%+05d|%.3d|%8.3d|%.0d|", 42, 42, -42, 7, 7, -7, 5, -5, 0);
  EXPECT_AS_GLIBC("%u %llu %lld %ld %lu", 4000000000u, ~0ull, INT64_MIN, -123456789L, ~0ul);
  EXPECT_AS_GLIBC("%zu %jd %td %hd %hhd %hu %hhu", sizeof(int), INTMAX_MIN,
                  static_cast<ptrdiff_t>(-3), 70000, 300, 70000, 300);
  EXPECT_AS_GLIBC("%x %X %#x %#X %02x %08llx %#o %o %03o %#o", 0xbeefu, 0xbeefu, 255u, 255u, 5u,
                  0x1234ull, 8u, 8u, 0644u, 0u);
  EXPECT_AS_GLIBC("%c%c|%3c|%-3c|", 'o', 'k', 'r', 'l');
  EXPECT_AS_GLIBC("%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1000));
  EXPECT_AS_GLIBC("%*d|%-*d|%.*d", 6, 1, 6, 2, 4, 3);
  // With a precision the zero flag pads with blanks; left-justified, never with zeros.
  EXPECT_AS_GLIBC("%08.3d|%-05d|%08.3x|%05s", 5, 7, 0xabu, "ab");
}

TEST(TextFormat, CutsToTheRoomAndCountsTheWhole) {
  struct Case {
    size_t room;
    const char* text;
  };
  for (const Case& c :
       {Case{0, ""}, Case{1, ""}, Case{5, "long"}, Case{8, "long an"}, Case{64, "long and"}}) {
    char out[64] = "untouched";
    const int length = [&](const char* format, ...) {
      va_list args;
      va_start(args, format);
      const int n = formatList(out, c.room, format, args);
      va_end(args);
      return n;
    }("%s %c%s", "long", 'a', "nd");
    EXPECT_EQ(length, 8) << c.room;
    EXPECT_STREQ(out, c.room == 0 ? "untouched" : c.text) << c.room;
  }
}

TEST(TextFormat, CopiesWhatItDoesNotFormat) {
  // Floating point is not formatted: the conversion stays as written (and
  // no argument is taken), as does a lone % at the end.
  EXPECT_EQ(ours("%.1f MiB and %s", "this"), "17:%.1f MiB and this");
  EXPECT_EQ(ours("at the end %"), "12:at the end %");
}

}  // namespace
