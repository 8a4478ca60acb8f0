#include "base/local_time.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"

namespace {

constexpr int64_t kDay = 86400;

bool isLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian), any month.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  if (month <= 0) {
    month += 12;
    --year;
  }
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  int64_t year, month, day;
};

// The civil date of a day count from 1970-01-01, daysFromCivil's inverse.
CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  return {yearOfEra + era * 400 + (month <= 2), month, day};
}

// The UTC year of an instant.
int64_t yearOf(int64_t t) { return civilFromDays(t >= 0 ? t / kDay : (t - kDay + 1) / kDay).year; }

// A POSIX TZ rule for the change into (start) or out of (end) daylight time.
struct ChangeRule {
  enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
  int day = 0, week = 0, month = 0;  // J/n: day; M: month, week (5 = last), day of week
  long secondsOfDay = 7200;          // local time of the change, 2:00 by default
};

struct PosixZone {
  long standardOffset = 0;  // seconds east of UTC
  long daylightOffset = 0;
  bool hasDaylight = false;
  ChangeRule start, end;
};

struct TimeType {
  long offset;
  bool daylight;
};

struct Zone {
  std::vector<int64_t> transitions;
  std::vector<unsigned char> typeOf;  // per transition
  std::vector<TimeType> types;
  bool hasFooter = false;
  PosixZone footer;  // after the last transition, or the whole zone
  bool fromFile = false;
};

// Seconds from the start of the year (UTC midnight of Jan 1) to the day of
// the rule, in `year`.
int64_t ruleDay(const ChangeRule& rule, int64_t year) {
  static const int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                        {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
  const bool leap = isLeap(year);
  switch (rule.kind) {
    case ChangeRule::kJulian:  // 1 to 365, February 29 never counted
      return (rule.day - 1 + (leap && rule.day >= 60 ? 1 : 0)) * kDay;
    case ChangeRule::kZeroBased:
      return rule.day * kDay;
    case ChangeRule::kMonthWeekDay: {
      const int64_t firstOfMonth = daysFromCivil(year, rule.month, 1);
      const int64_t yearStart = daysFromCivil(year, 1, 1);
      // 1970-01-01 was a Thursday (4).
      int64_t weekday = (firstOfMonth % 7 + 7 + 4) % 7;
      int64_t dayOfMonth = (rule.day - weekday + 7) % 7;  // first such day, from 0
      const int length = kMonthDays[leap][rule.month - 1];
      for (int w = 1; w < rule.week && dayOfMonth + 7 < length; ++w) dayOfMonth += 7;
      return (firstOfMonth - yearStart + dayOfMonth) * kDay;
    }
  }
  return 0;
}

ZoneOffset posixOffsetAt(const PosixZone& zone, int64_t t) {
  if (!zone.hasDaylight) return {zone.standardOffset, false};
  const int64_t year = yearOf(t);
  const int64_t yearStart = daysFromCivil(year, 1, 1) * kDay;
  // The start is given in standard time, the end in daylight time.
  const int64_t start =
      yearStart + ruleDay(zone.start, year) + zone.start.secondsOfDay - zone.standardOffset;
  const int64_t end =
      yearStart + ruleDay(zone.end, year) + zone.end.secondsOfDay - zone.daylightOffset;
  const bool daylight = start > end ? (t < end || t >= start) : (t >= start && t < end);
  return daylight ? ZoneOffset{zone.daylightOffset, true} : ZoneOffset{zone.standardOffset, false};
}

// --- POSIX TZ strings ------------------------------------------------------

bool parseNumber(const char*& p, long& value, long limit) {
  if (*p < '0' || *p > '9') return false;
  value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > limit) return false;
  }
  return true;
}

// [+|-]hh[:mm[:ss]] as seconds.
bool parseClock(const char*& p, long& seconds, long hourLimit) {
  long sign = 1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
  long hours = 0, minutes = 0, secs = 0;
  if (!parseNumber(p, hours, hourLimit)) return false;
  if (*p == ':') {
    ++p;
    if (!parseNumber(p, minutes, 59)) return false;
    if (*p == ':') {
      ++p;
      if (!parseNumber(p, secs, 59)) return false;
    }
  }
  seconds = sign * (hours * 3600 + minutes * 60 + secs);
  return true;
}

bool parseName(const char*& p) {
  const char* begin = p;
  if (*p == '<') {
    while (*p != '\0' && *p != '>') ++p;
    if (*p != '>' || p - begin < 4) return false;
    ++p;
    return true;
  }
  while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) ++p;
  return p - begin >= 3;
}

bool parseRule(const char*& p, ChangeRule& rule) {
  long value = 0;
  if (*p == 'J') {
    ++p;
    rule.kind = ChangeRule::kJulian;
    if (!parseNumber(p, value, 365) || value < 1) return false;
    rule.day = static_cast<int>(value);
  } else if (*p == 'M') {
    ++p;
    rule.kind = ChangeRule::kMonthWeekDay;
    long month = 0, week = 0, day = 0;
    if (!parseNumber(p, month, 12) || month < 1 || *p++ != '.' || !parseNumber(p, week, 5) ||
        week < 1 || *p++ != '.' || !parseNumber(p, day, 6)) {
      return false;
    }
    rule.month = static_cast<int>(month);
    rule.week = static_cast<int>(week);
    rule.day = static_cast<int>(day);
  } else {
    rule.kind = ChangeRule::kZeroBased;
    if (!parseNumber(p, value, 365)) return false;
    rule.day = static_cast<int>(value);
  }
  rule.secondsOfDay = 7200;
  if (*p == '/' && !parseClock(++p, rule.secondsOfDay, 167)) return false;
  return true;
}

// As the C library reads TZ: a string it cannot read is UTC.
PosixZone parsePosixZone(const char* text) {
  PosixZone zone;
  const char* p = text;
  long offset = 0;
  if (!parseName(p) || !parseClock(p, offset, 24)) return PosixZone{};
  zone.standardOffset = -offset;
  if (*p == '\0') return zone;
  if (!parseName(p)) return zone;
  zone.hasDaylight = true;
  zone.daylightOffset = zone.standardOffset + 3600;
  if (*p != ',' && *p != '\0' && parseClock(p, offset, 24)) zone.daylightOffset = -offset;
  // Without rules, the United States' since 2007.
  zone.start = {ChangeRule::kMonthWeekDay, 0, 2, 3, 7200};
  zone.end = {ChangeRule::kMonthWeekDay, 0, 1, 11, 7200};
  if (*p == ',') {
    ChangeRule start, end;
    const char* q = p + 1;
    if (parseRule(q, start) && *q == ',' && parseRule(++q, end)) {
      zone.start = start;
      zone.end = end;
    }
  }
  return zone;
}

// --- TZif files ------------------------------------------------------------

// A zone file is a few kilobytes; more is not one.
constexpr size_t kMaxZoneFileSize = 1 << 20;

int64_t bigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  if (count == 4) return static_cast<int32_t>(value);
  return static_cast<int64_t>(value);
}

bool parseZoneFile(const std::string& bytes, Zone& zone) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  if (size < 44 || memcmp(data, "TZif", 4) != 0) return false;
  auto counts = [&](size_t at, int64_t c[6]) {
    for (int i = 0; i < 6; ++i) c[i] = bigEndian(data + at + 20 + 4 * i, 4);
  };
  int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  // Counts a file of this size could hold: a negative or huge one would
  // move the reading before its buffer or past it.
  auto countsSound = [&] {
    for (int64_t v : c) {
      if (v < 0 || v > 100000) return false;
    }
    return true;
  };
  counts(0, c);
  if (!countsSound()) return false;
  size_t at = 44;
  int timeSize = 4;
  auto blockSize = [&](int width) {
    return c[3] * width + c[3] + c[4] * 6 + c[5] + c[2] * (width + 4) + c[1] + c[0];
  };
  if (data[4] >= '2') {
    // Skip the 32-bit block for the 64-bit one behind it.
    at += static_cast<size_t>(blockSize(4));
    if (at + 44 > size || memcmp(data + at, "TZif", 4) != 0) return false;
    counts(at, c);
    at += 44;
    timeSize = 8;
  }
  if (!countsSound()) return false;
  if (c[4] == 0 || at + static_cast<size_t>(blockSize(timeSize)) > size) return false;
  for (int64_t i = 0; i < c[3]; ++i)
    zone.transitions.push_back(bigEndian(data + at + i * timeSize, timeSize));
  at += c[3] * timeSize;
  for (int64_t i = 0; i < c[3]; ++i) {
    if (data[at + i] >= c[4]) return false;
    zone.typeOf.push_back(data[at + i]);
  }
  at += c[3];
  for (int64_t i = 0; i < c[4]; ++i) {
    zone.types.push_back(
        {static_cast<long>(bigEndian(data + at + 6 * i, 4)), data[at + 6 * i + 4] != 0});
  }
  at += c[4] * 6 + c[5] + c[2] * (timeSize + 4) + c[1] + c[0];
  // The footer: a POSIX TZ string for the times after the last transition.
  if (timeSize == 8 && at < size && data[at] == '\n') {
    size_t end = bytes.find('\n', at + 1);
    if (end != std::string::npos && end > at + 1) {
      zone.footer = parsePosixZone(bytes.substr(at + 1, end - at - 1).c_str());
      zone.hasFooter = true;
    }
  }
  zone.fromFile = true;
  return true;
}

ZoneOffset zoneOffsetAt(const Zone& zone, int64_t t) {
  if (!zone.fromFile) return posixOffsetAt(zone.footer, t);
  const auto& times = zone.transitions;
  if (times.empty() || t < times.front()) {
    // Before any transition: the first standard-time type, as the C library has it.
    for (const TimeType& type : zone.types) {
      if (!type.daylight) return {type.offset, false};
    }
    return {zone.types[0].offset, zone.types[0].daylight};
  }
  if (t >= times.back() && zone.hasFooter) return posixOffsetAt(zone.footer, t);
  size_t low = 0, high = times.size();  // the last transition at or before t
  while (high - low > 1) {
    size_t middle = (low + high) / 2;
    (times[middle] <= t ? low : high) = middle;
  }
  const TimeType& type = zone.types[zone.typeOf[low]];
  return {type.offset, type.daylight};
}

Zone loadZone() {
  Zone zone;
  const char* tz = getenv("TZ");
  std::string name;
  if (tz == nullptr) {
    name = "/etc/localtime";
  } else {
    name = *tz == ':' ? tz + 1 : tz;
    if (name.empty()) name = "Universal";
  }
  if (name[0] != '/') {
    const char* dir = getenv("TZDIR");
    name = std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
  }
  std::string bytes;
  bool cut = false;
  if (readSmallFile(name.c_str(), kMaxZoneFileSize, bytes, &cut) && !cut &&
      parseZoneFile(bytes, zone)) {
    return zone;
  }
  zone = Zone{};
  if (tz != nullptr) zone.footer = parsePosixZone(*tz == ':' ? tz + 1 : tz);
  return zone;
}

// The generator's packing threads read the zone too. A plain mutex: the
// stub carries none of std::mutex's error machinery for it.
pthread_mutex_t zoneLock = PTHREAD_MUTEX_INITIALIZER;
bool zoneLoaded = false;
Zone loadedZone;

const Zone& currentZone() {
  pthread_mutex_lock(&zoneLock);
  if (!zoneLoaded) {
    loadedZone = loadZone();
    zoneLoaded = true;
  }
  pthread_mutex_unlock(&zoneLock);
  return loadedZone;
}

}  // namespace

void reloadTimeZone() {
  pthread_mutex_lock(&zoneLock);
  zoneLoaded = false;
  pthread_mutex_unlock(&zoneLock);
}

ZoneOffset localOffsetAt(time_t t) { return zoneOffsetAt(currentZone(), t); }

CivilTime localCivilTime(time_t t) {
  const int64_t local = static_cast<int64_t>(t) + localOffsetAt(t).seconds;
  int64_t days = local / kDay, seconds = local % kDay;
  if (seconds < 0) {
    seconds += kDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  return {static_cast<int>(date.year),         static_cast<int>(date.month),
          static_cast<int>(date.day),          static_cast<int>(seconds / 3600),
          static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
}

time_t localTimeToEpoch(const CivilTime& civil) {
  const Zone& zone = currentZone();
  const int64_t asUtc = daysFromCivil(civil.year, civil.month, civil.day) * kDay +
                        int64_t{civil.hour} * 3600 + int64_t{civil.minute} * 60 + civil.second;
  // Probing as mktime does: guess the offset, convert, correct by the error.
  // A first guess of 0 is mktime's at the first call in a process.
  int64_t t = asUtc;
  int64_t previous = t;
  bool previousDaylight = false;
  for (int probe = 0; probe < 8; ++probe) {
    const ZoneOffset at = zoneOffsetAt(zone, t);
    const int64_t next = asUtc - at.seconds;
    if (next == t) return static_cast<time_t>(t);
    // Oscillating between two instants: the time falls in a gap. Take the
    // one in daylight time, which lies the gap's length after the time
    // read with the offset before the change.
    if (next == previous && t != previous) {
      return static_cast<time_t>(at.daylight ? t : (previousDaylight ? next : t));
    }
    previous = t;
    previousDaylight = at.daylight;
    t = next;
  }
  return static_cast<time_t>(t);
}
