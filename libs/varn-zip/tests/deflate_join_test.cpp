#include "deflate_join.hpp"

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using varn::zip::find_stream_end;
using varn::zip::kJoinSlack;
using varn::zip::make_joinable;

namespace {

std::vector<std::byte> compress(const std::string& data) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::vector<std::byte> out(libdeflate_deflate_compress_bound(compressor, data.size()) + kJoinSlack);
  std::size_t size = libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
  libdeflate_free_compressor(compressor);
  out.resize(size);
  return out;
}

// The raw Deflate stream decoded by zlib; nothing when zlib does not find one whole stream
// that uses every byte.
std::optional<std::string> inflate_all(const std::vector<std::byte>& stream, std::size_t expected) {
  std::string out(expected + 16, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  std::size_t produced = out.size() - z.avail_out;
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string sample(int kind, std::size_t size, std::mt19937& random) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    switch (kind) {
      case 0:  // incompressible: stored blocks
        out[i] = static_cast<char>(random());
        break;
      case 1:  // one byte again and again: long matches
        out[i] = 'x';
        break;
      case 2:  // words: matches and literals of every length
        out[i] = "the quick brown fox jumps over the lazy dog "[(i * 7 + random() % 3) % 44];
        break;
      default:  // sectors partly random, partly zeros, as region files are
        out[i] = (i % 4096) < 3000 ? static_cast<char>(random()) : '\0';
    }
  }
  return out;
}

}  // namespace

TEST(DeflateJoin, AStreamMadeJoinableIsFollowedByTheNextAndZlibReadsBothAsOne) {
  std::mt19937 random(5);
  std::set<unsigned> end_bits;  // where in its last byte each stream ended
  std::set<unsigned> first_types;
  const std::size_t sizes[] = {0, 1, 2, 40, 41, 100, 333, 1000, 4096, 20'000, 70'000, 300'000, 1'000'000};
  for (int kind = 0; kind < 4; ++kind) {
    for (std::size_t size : sizes) {
      for (int variant = 0; variant < 3; ++variant) {
        std::string first = sample(kind, size + static_cast<std::size_t>(variant), random);
        std::string second = sample((kind + 2) % 4, 1000 + static_cast<std::size_t>(variant) * 13, random);
        std::vector<std::byte> a = compress(first);
        std::vector<std::byte> b = compress(second);
        auto end = find_stream_end(a);
        ASSERT_TRUE(end.has_value()) << kind << " " << size;
        EXPECT_EQ((end->end_bit + 7) / 8, a.size());
        end_bits.insert(static_cast<unsigned>(end->end_bit % 8));
        first_types.insert((std::to_integer<unsigned>(a[0]) >> 1) & 3u);

        std::size_t size_before = a.size();
        a.resize(size_before + kJoinSlack);
        auto joined_size = make_joinable(a, size_before);
        ASSERT_TRUE(joined_size.has_value()) << kind << " " << size;
        EXPECT_LE(*joined_size, size_before + kJoinSlack);
        a.resize(*joined_size);
        std::vector<std::byte> both = a;
        both.insert(both.end(), b.begin(), b.end());
        EXPECT_EQ(inflate_all(both, first.size() + second.size()), first + second) << kind << " " << size;
        // Made joinable, it is no longer a whole stream on its own.
        EXPECT_EQ(inflate_all(a, first.size()), std::nullopt) << kind << " " << size;
      }
    }
  }
  // Every way a stream can end in its last byte, and stored, fixed and dynamic blocks first.
  EXPECT_EQ(end_bits.size(), 8u);
  EXPECT_EQ(first_types, (std::set<unsigned>{0, 1, 2}));
}

TEST(DeflateJoin, AStreamThatIsCutOrNotDeflateIsRefused) {
  std::mt19937 random(9);
  std::string text = sample(2, 50'000, random);
  std::vector<std::byte> stream = compress(text);
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{10}, stream.size() / 2, stream.size() - 1}) {
    std::vector<std::byte> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_FALSE(find_stream_end(cut).has_value()) << keep;
    cut.resize(keep + kJoinSlack);
    EXPECT_FALSE(make_joinable(cut, keep).has_value()) << keep;
  }
  std::vector<std::byte> reserved_type(16, std::byte{0x07});  // block type 3 does not exist
  EXPECT_FALSE(find_stream_end(reserved_type).has_value());
  std::vector<std::byte> bad_stored = {std::byte{0x01}, std::byte{0x05}, std::byte{0x00}, std::byte{0x00},
                                       std::byte{0x00}};  // length 5, complement not 0xfffa
  EXPECT_FALSE(find_stream_end(bad_stored).has_value());
}
