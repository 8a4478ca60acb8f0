#include "generator/pack/piece_deflate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// Text that repeats across piece boundaries, so that a piece deflated
// without the dictionary before it would come out larger.
std::string sample(size_t size) {
  std::string text;
  for (uint32_t i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i % 5000) + " of the sample, " +
            std::to_string((i * 2654435761u) >> 20) + "\n";
  }
  text.resize(size);
  return text;
}

std::string inflated(const std::string& deflated) {
  z_stream stream = {};
  inflateInit2(&stream, -MAX_WBITS);
  std::string out(64 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "(not one whole stream)";
}

}  // namespace

// The pieces make one stream that inflates to the file, with its CRC-32,
// the same bytes on any number of threads; the dictionaries keep it as
// small as one stream of the whole.
TEST(PieceDeflate, PiecesJoinIntoOneStreamOfTheFile) {
  ScopedTempDir temp;
  for (const size_t size : {size_t{0}, size_t{1000}, size_t{kPieceSize}, 5 * kPieceSize + 12345}) {
    SCOPED_TRACE(size);
    const std::string data = sample(size);
    writeFile(temp / "f", data);
    std::string first;
    for (const int threads : {1, 3, 8}) {
      const int fd = open((temp / "f").c_str(), O_RDONLY | O_CLOEXEC);
      std::string out;
      const PieceDeflate result =
          deflateInPieces(fd, size, 9, threads, [&](const unsigned char* bytes, size_t n) {
            out.append(reinterpret_cast<const char*>(bytes), n);
            return true;
          });
      close(fd);
      EXPECT_EQ(result.readErrno, 0);
      EXPECT_EQ(result.size, size);
      EXPECT_EQ(result.crc, static_cast<uint32_t>(crc32(
                                0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
      EXPECT_TRUE(inflated(out) == data) << threads << " threads";
      if (threads == 1) first = out;
      EXPECT_TRUE(out == first) << threads << " threads give other bytes";
    }
    if (size > kPieceSize) {
      uLongf whole = compressBound(size);
      std::string one(whole, '\0');
      z_stream stream = {};
      deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      stream.avail_in = static_cast<uInt>(size);
      stream.next_out = reinterpret_cast<Bytef*>(one.data());
      stream.avail_out = static_cast<uInt>(one.size());
      deflate(&stream, Z_FINISH);
      EXPECT_LE(first.size(), stream.total_out * 1001 / 1000);
      deflateEnd(&stream);
    }
  }
}

// A file shorter than it was listed, or a sink that refuses, stop the work.
TEST(PieceDeflate, AShorterFileOrARefusingSinkStops) {
  ScopedTempDir temp;
  writeFile(temp / "f", sample(3 * kPieceSize));
  const int fd = open((temp / "f").c_str(), O_RDONLY | O_CLOEXEC);
  const auto keep = [](const unsigned char*, size_t) { return true; };
  EXPECT_EQ(deflateInPieces(fd, 4 * kPieceSize, 6, 4, keep).readErrno, kShrank);
  int calls = 0;
  const PieceDeflate refused =
      deflateInPieces(fd, 3 * kPieceSize, 6, 4, [&](auto, size_t) { return ++calls < 2; });
  EXPECT_TRUE(refused.sinkFailed);
  EXPECT_EQ(calls, 2);
  close(fd);
}

// With restarts, the stream from each restart inflates alone, with nothing
// before it, to its own bytes; the whole is still one stream of the file.
TEST(PieceDeflate, EachRestartBeginsAStreamOfItsOwn) {
  ScopedTempDir temp;
  const size_t size = 5 * kPieceSize + 777;
  const std::string data = sample(size);
  writeFile(temp / "f", data);
  std::string first;
  for (const int threads : {1, 4}) {
    const int fd = open((temp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    const PieceDeflate result = deflateInPieces(
        fd, size, 9, threads,
        [&](const unsigned char* bytes, size_t n) {
          out.append(reinterpret_cast<const char*>(bytes), n);
          return true;
        },
        2);
    close(fd);
    ASSERT_EQ(result.restarts.size(), 2u) << threads;
    EXPECT_EQ(result.deflatedSize, out.size());
    EXPECT_TRUE(inflated(out) == data) << threads << " threads";
    std::vector<uint64_t> bounds = {0, result.restarts[0], result.restarts[1], out.size()};
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      // A segment but the last has no end of its own: an empty final block
      // of fixed codes gives it one.
      std::string segment = out.substr(bounds[k], bounds[k + 1] - bounds[k]);
      if (k + 2 < bounds.size()) segment += std::string("\x03\x00", 2);
      const std::string expected = data.substr(k * 2 * kPieceSize, 2 * kPieceSize);
      EXPECT_TRUE(inflated(segment) == expected) << "segment " << k << ", " << threads;
    }
    if (threads == 1) first = out;
    EXPECT_TRUE(out == first) << threads << " threads give other bytes";
  }
}
