// Local time into seconds since the epoch, as the C library's mktime gives
// it with tm_isdst = -1, read from the same sources: TZ (a zone file, or a
// POSIX TZ string), else /etc/localtime. Done here because the C library's
// own time-zone code pulls its whole scanf and floating-point parsing into
// the static stub (some 135 KB).
#pragma once

#include <ctime>

struct CivilTime {
  int year;    // e.g. 2020
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60
};

// Fields out of range are carried over, as mktime does (minute 60 is the
// next hour). A time in a gap of a change to daylight time counts with the
// offset in effect before it. A time that occurs twice (the hour repeated
// when daylight time ends) is taken as mktime's first call in a process
// takes it; mktime's later calls may take the other, as they remember the
// last offset they used.
time_t localTimeToEpoch(const CivilTime& civil);

// The offset from UTC, in seconds east, of local time at `t`, and whether it
// is daylight time. For tests and for localTimeToEpoch.
struct ZoneOffset {
  long seconds;
  bool daylight;
};
ZoneOffset localOffsetAt(time_t t);

// The local time of `t`, as localtime_r gives it.
CivilTime localCivilTime(time_t t);

// Reads TZ, TZDIR and /etc/localtime again (after a test changes TZ).
void reloadTimeZone();
