#include "base/fd_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/test_support.h"

// One reader for every small file: what it holds, up to a bound that says
// whether there was more, and errno when there is no file.
TEST(ReadSmallFile, TakesUpToItsBoundAndSaysWhatWasCut) {
  ScopedTempDir temp;
  const std::string big(20000, 'x');  // more than one read's chunk
  writeFile(temp / "big", big);
  writeFile(temp / "empty", "");
  const struct {
    const char* name;
    size_t bound;
    size_t got;
    bool cut;
  } kCases[] = {
      {"big", 50000, 20000, false}, {"big", 20000, 20000, false}, {"big", 19999, 19999, true},
      {"big", 100, 100, true},      {"empty", 10, 0, false},
  };
  for (const auto& c : kCases) {
    std::string text = "left over";
    bool cut = !c.cut;
    ASSERT_TRUE(readSmallFile((temp / c.name).c_str(), c.bound, text, &cut)) << c.name;
    EXPECT_EQ(text, big.substr(0, c.got)) << c.name << " " << c.bound;
    EXPECT_EQ(cut, c.cut) << c.name << " " << c.bound;
  }
  std::string text;
  errno = 0;
  EXPECT_FALSE(readSmallFile((temp / "missing").c_str(), 10, text));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(smallFileText((temp / "missing").c_str()), "");
}
