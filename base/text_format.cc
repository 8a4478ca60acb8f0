/*
 * Formats printf-style text into a caller's buffer of fixed size. formatList copies plain
 * characters through and, at each '%', has readSpec fill a fresh Spec, then fetches the argument
 * by its size and hands it to putNumber or putText. Both write only through Output, which goes on
 * counting once the buffer is full, so the result tells the length the whole text needs. Arguments
 * must be taken strictly in the format's order, a '*' width or precision before the value it
 * applies to.
 */
#include "base/text_format.h"

#include <cstdint>
#include <cstring>

namespace {

// `length` counts what was put, not what was stored: with room 4, "hello" stores "hel" and leaves
// length at 5.
struct Output {
  char* out;
  size_t room;
  size_t length = 0;

  void put(char c) {
    // Keeps one place for the terminator. Written as a sum because `room - 1` would wrap around
    // when room is 0.
    if (length + 1 < room) out[length] = c;
    ++length;
  }
  void put(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) put(text[i]);
  }
  // A count of 0 or less puts nothing, so callers pass a negative fill as it is.
  void pad(char c, int count) {
    for (; count > 0; --count) put(c);
  }
};

// One conversion's flags, width, precision and the argument's size ('H'
// for hh, 'L' for ll, 0 for none).
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alternate = false;
  int width = 0;
  // Negative means none was given; a negative one taken from a '*' counts the same.
  int precision = -1;
  char size = 0;
};

// The arguments, in a record that helpers may take by reference.
struct Arguments {
  // Where va_list is an array type, a plain parameter would decay to a pointer; inside a record,
  // what readSpec takes moves the very list formatList reads on from.
  va_list list;
};

// Digits of `value` in `base`, written backwards from `end`; returns where
// they begin.
char* digitsOf(uintmax_t value, unsigned base, bool upper, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The test comes last so that 0 still gives one digit.
  do {
    *--end = digits[value % base];
    value /= base;
  } while (value != 0);
  return end;
}

void putNumber(Output& output, const Spec& spec, uintmax_t magnitude, bool negative,
               char conversion) {
  const unsigned base = conversion == 'o'                                               ? 8
                        : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16
                                                                                        : 10;
  // Enough for 64 bits in octal, 22 digits; zeros from a precision never pass through here.
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* begin = end;
  // A precision of 0 prints no digit for 0.
  if (!(magnitude == 0 && spec.precision == 0))
    begin = digitsOf(magnitude, base, conversion == 'X', end);
  int digits = static_cast<int>(end - begin);
  int zeros = spec.precision > digits ? spec.precision - digits : 0;
  // Octal's '#' asks for a leading 0, added only where none stands: 8 gives "010", 0 stays "0".
  // With no digits `begin` is the buffer's end, so that is tested before it is read.
  if (conversion == 'o' && spec.alternate && zeros == 0 && (digits == 0 || *begin != '0'))
    zeros = 1;
  const char* prefix = "";
  if (negative)
    prefix = "-";
  else if ((conversion == 'd' || conversion == 'i') && spec.plus)
    prefix = "+";
  else if ((conversion == 'd' || conversion == 'i') && spec.space)
    prefix = " ";
  else if (conversion == 'p' || (spec.alternate && magnitude != 0 && conversion == 'x'))
    prefix = "0x";
  else if (spec.alternate && magnitude != 0 && conversion == 'X')
    prefix = "0X";
  const int prefixLength = static_cast<int>(strlen(prefix));
  int fill = spec.width - prefixLength - zeros - digits;
  // The fill becomes zeros between sign and digits: "%05d" of -42 has fill 2 and gives "-0042".
  // '-' or a precision overrides the '0' flag.
  if (spec.zero && !spec.left && spec.precision < 0) {
    zeros += fill > 0 ? fill : 0;
    fill = 0;
  }
  if (!spec.left) output.pad(' ', fill);
  output.put(prefix, static_cast<size_t>(prefixLength));
  output.pad('0', zeros);
  output.put(begin, static_cast<size_t>(digits));
  if (spec.left) output.pad(' ', fill);
}

void putText(Output& output, const Spec& spec, const char* text, size_t size) {
  const int fill = spec.width - static_cast<int>(size);
  if (!spec.left) output.pad(' ', fill);
  output.put(text, size);
  if (spec.left) output.pad(' ', fill);
}

const char* readFlags(const char* p, Spec& spec) {
  for (;; ++p) {
    switch (*p) {
      case '-':
        spec.left = true;
        break;
      case '0':
        spec.zero = true;
        break;
      case '+':
        spec.plus = true;
        break;
      case ' ':
        spec.space = true;
        break;
      case '#':
        spec.alternate = true;
        break;
      default:
        return p;
    }
  }
}

// Flags, width, precision and size from `p`, the *s from `arguments`;
// returns the conversion's place.
const char* readSpec(const char* p, Spec& spec, Arguments& arguments) {
  p = readFlags(p, spec);
  if (*p == '*') {
    spec.width = va_arg(arguments.list, int);
    if (spec.width < 0) {
      spec.left = true;
      spec.width = -spec.width;
    }
    ++p;
  } else {
    while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      spec.precision = va_arg(arguments.list, int);
      ++p;
    } else {
      spec.precision = 0;
      while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
    }
  }
  // Doubled letters go first, or the second 'h' of "hh" would be taken for the conversion.
  if ((p[0] == 'h' || p[0] == 'l') && p[1] == p[0]) {
    spec.size = p[0] == 'h' ? 'H' : 'L';
    return p + 2;
  }
  if (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't') spec.size = *p++;
  return p;
}

}  // namespace

int formatList(char* out, size_t room, const char* format, va_list args) {
  Output output{out, room};
  Arguments arguments;
  // The caller's own list is not moved by what is read here.
  va_copy(arguments.list, args);
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      output.put(*p);
      continue;
    }
    const char* start = p++;
    Spec spec;
    p = readSpec(p, spec, arguments);
    const char size = spec.size;
    const char conversion = *p;
    switch (conversion) {
      case 'd':
      case 'i': {
        intmax_t value;
        if (size == 'L' || size == 'j')
          value = va_arg(arguments.list, long long);
        else if (size == 'l' || size == 'z' || size == 't')
          value = va_arg(arguments.list, long);
        else
          value = va_arg(arguments.list, int);
        // Arguments narrower than int arrive promoted, so they are cut back here: 300 under "%hhd"
        // prints 44.
        if (size == 'H') value = static_cast<signed char>(value);
        if (size == 'h') value = static_cast<short>(value);
        // Negated as unsigned, since the lowest intmax_t has no positive counterpart.
        const uintmax_t magnitude =
            value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
        putNumber(output, spec, magnitude, value < 0, conversion);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uintmax_t value;
        if (size == 'L' || size == 'j')
          value = va_arg(arguments.list, unsigned long long);
        else if (size == 'l' || size == 'z' || size == 't')
          value = va_arg(arguments.list, unsigned long);
        else
          value = va_arg(arguments.list, unsigned);
        if (size == 'H') value = static_cast<unsigned char>(value);
        if (size == 'h') value = static_cast<unsigned short>(value);
        putNumber(output, spec, value, false, conversion);
        break;
      }
      case 'p': {
        const void* pointer = va_arg(arguments.list, void*);
        if (pointer == nullptr)
          putText(output, spec, "(nil)", 5);
        else
          putNumber(output, spec, reinterpret_cast<uintptr_t>(pointer), false, 'p');
        break;
      }
      case 'c': {
        const char c = static_cast<char>(va_arg(arguments.list, int));
        putText(output, spec, &c, 1);
        break;
      }
      case 's': {
        const char* text = va_arg(arguments.list, const char*);
        // A precision too short for "(null)" prints nothing rather than a piece of it.
        if (text == nullptr) text = spec.precision < 0 || spec.precision >= 6 ? "(null)" : "";
        // With a precision, strnlen looks no further than that many bytes, so the text need not be
        // terminated.
        putText(
            output, spec, text,
            spec.precision < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(spec.precision)));
        break;
      }
      case '%':
        output.put('%');
        break;
      default:
        // Not ours to format: the text as it stands, and the format's end
        // stays where it is.
        if (conversion == '\0') --p;
        // From the '%' through the conversion letter: "%-5y" comes out as those four characters.
        output.put(start, static_cast<size_t>(p - start + 1));
        break;
    }
  }
  va_end(arguments.list);
  // A result of `room` or more tells the caller that the text was cut.
  if (room > 0) out[output.length < room ? output.length : room - 1] = '\0';
  return static_cast<int>(output.length);
}
