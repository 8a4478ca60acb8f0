#include "base/local_time.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What the C library's mktime gives, with tm_isdst = -1.
time_t libraryMktime(const CivilTime& c) {
  struct tm t = {};
  t.tm_year = c.year - 1900;
  t.tm_mon = c.month - 1;
  t.tm_mday = c.day;
  t.tm_hour = c.hour;
  t.tm_min = c.minute;
  t.tm_sec = c.second;
  t.tm_isdst = -1;
  return mktime(&t);
}

CivilTime civilOf(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

void useZone(const char* tz) {
  if (tz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz, 1);
  }
  tzset();
  reloadTimeZone();
}

// Every zone file below the directory, by its name relative to it.
void zoneNames(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  DIR* d = opendir((dir + "/" + prefix).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.' || name == "right" || name == "posix") continue;
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (e->d_type == DT_DIR) {
      zoneNames(dir, relative, out);
    } else if (name.find('.') == std::string::npos && name != "leapseconds" &&
               name != "posixrules" && name != "localtime") {
      out.push_back(relative);
    }
  }
  closedir(d);
}

// Compares with mktime at times across the DOS range and around every change
// of offset: equal everywhere but in an hour that occurs twice, where the
// answer must be one of the two instants that read as the time asked for.
void compareWithTheLibrary(const std::string& label) {
  std::vector<time_t> instants;
  for (time_t t = 315532800; t < 4354819200; t += 86400 * 29 + 3607) instants.push_back(t);
  // Around each change of offset between 1980 and 2040 (found day by day,
  // then to the second), every 15 minutes.
  ZoneOffset last = localOffsetAt(315532800);
  for (time_t day = 315532800 + 86400; day < 2208988800; day += 86400) {
    ZoneOffset now = localOffsetAt(day);
    if (now.seconds != last.seconds) {
      time_t low = day - 86400, high = day;
      while (high - low > 1) {
        time_t middle = low + (high - low) / 2;
        (localOffsetAt(middle).seconds == last.seconds ? low : high) = middle;
      }
      for (time_t u = high - 3 * 3600; u < high + 3 * 3600; u += 900) instants.push_back(u);
    }
    last = now;
  }
  int ambiguous = 0;
  for (time_t t : instants) {
    const CivilTime c = civilOf(t);
    // The other way round, epoch to local time, as localtime_r reads it.
    const CivilTime back = localCivilTime(t);
    EXPECT_TRUE(back.year == c.year && back.month == c.month && back.day == c.day &&
                back.hour == c.hour && back.minute == c.minute && back.second == c.second)
        << label << ": " << t;
    const time_t ours = localTimeToEpoch(c);
    const time_t theirs = libraryMktime(c);
    if (ours == theirs) continue;
    // Both must read back as the time asked for: then it occurs twice.
    CivilTime a = civilOf(ours), b = civilOf(theirs);
    bool same = a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
                a.minute == b.minute && a.second == b.second && a.hour == c.hour &&
                a.minute == c.minute;
    EXPECT_TRUE(same) << label << ": " << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                      << ":" << c.minute << ":" << c.second << " ours " << ours << " mktime "
                      << theirs;
    ++ambiguous;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_LE(ambiguous, static_cast<int>(instants.size()) / 4) << label;
}

}  // namespace

TEST(LocalTime, AgreesWithMktimeInEveryZoneFile) {
  std::vector<std::string> zones;
  zoneNames("/usr/share/zoneinfo", "", zones);
  if (zones.empty()) GTEST_SKIP() << "no zone files in /usr/share/zoneinfo";
  for (const std::string& zone : zones) {
    useZone(zone.c_str());
    compareWithTheLibrary(zone);
    if (HasFailure()) break;
  }
  useZone(nullptr);
}

TEST(LocalTime, AgreesWithMktimeForPosixStrings) {
  const char* kZones[] = {
      "UTC0",
      "EST5EDT,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "<+0330>-3:30",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "XYZ3ABC2,J60/1:30,J300/2",
      "XYZ-5:45ABC,100/0,280/23:59:59",
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "WART4WARST,J1/0,J365/25",
      "nonsense",
      "",
  };
  for (const char* zone : kZones) {
    useZone(zone);
    // A string that names no zone file is read as a POSIX TZ string.
    compareWithTheLibrary(zone);
  }
  useZone(nullptr);
}

TEST(LocalTime, CarriesFieldsOverAndTakesGapsAsMktimeDoes) {
  useZone("EST5EDT,M3.2.0,M11.1.0");
  const CivilTime kCases[] = {
      {2020, 13, 1, 0, 0, 0},  {2020, 0, 31, 0, 0, 0},     {2020, 2, 30, 25, 61, 62},
      {2021, 3, 14, 2, 30, 0}, {2021, 3, 14, 2, 0, 0},     {2021, 3, 14, 3, 0, 0},
      {1980, 1, 1, 0, 0, 0},   {2107, 12, 31, 23, 59, 58},
  };
  for (const CivilTime& c : kCases) {
    EXPECT_EQ(localTimeToEpoch(c), libraryMktime(c))
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute;
  }
  useZone(nullptr);
}

// A zone file whose counts are negative or huge is no zone file: read as
// none (UTC), never before or past its bytes (AddressSanitizer sees any).
TEST(LocalTime, ZoneFilesWithImpossibleCountsAreNoZones) {
  auto zoneFile = [](int64_t timeCount, char version) {
    std::string bytes = std::string("TZif") + version + std::string(15, '\0');
    for (int64_t count : {int64_t{0}, int64_t{0}, int64_t{0}, timeCount, int64_t{1}, int64_t{4}}) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((static_cast<uint64_t>(count) >> shift) & 0xFF);
      }
    }
    return bytes + std::string(64, '\0');
  };
  char path[] = "/tmp/sfx_tzif_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // -11: unchecked, the skip of the 32-bit block would land a byte before
  // the file (a read out of bounds for ASan to see).
  for (const auto& [count, version] : std::vector<std::pair<int64_t, char>>{
           {-10, '2'}, {-1, '2'}, {-11, '2'}, {-10, '\0'}, {1 << 30, '2'}, {0x7FFFFFFF, '3'}}) {
    SCOPED_TRACE(count);
    FILE* out = fopen(path, "wb");
    ASSERT_NE(out, nullptr);
    const std::string bytes = zoneFile(count, version);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    setenv("TZ", path, 1);
    reloadTimeZone();
    const ZoneOffset offset = localOffsetAt(1600000000);
    EXPECT_EQ(offset.seconds, 0);
    EXPECT_FALSE(offset.daylight);
  }
  unlink(path);
  unsetenv("TZ");
  reloadTimeZone();
}
