#include "deflate_join.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace varn::zip {
namespace {

constexpr unsigned kTableBits = 10;
constexpr unsigned kMaxBits = 15;
constexpr unsigned kMaxSymbols = 288;

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a table for codes up to kTableBits long, and the counts and sorted
// symbols for the rare longer ones.
struct Code {
  std::array<std::uint16_t, 1u << kTableBits> table{};  // symbol << 4 | length; 0: longer or unused
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, kMaxSymbols> symbol{};

  bool build(const std::uint8_t* lengths, unsigned symbols) {
    count.fill(0);
    for (unsigned s = 0; s < symbols; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;  // over-subscribed
    }
    std::array<std::uint16_t, kMaxBits + 2> offset{};
    std::array<std::uint16_t, kMaxBits + 1> next{};
    unsigned code = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
      code = (code + count[len - 1]) << 1;
      next[len] = static_cast<std::uint16_t>(code);
    }
    table.fill(0);
    for (unsigned s = 0; s < symbols; ++s) {
      unsigned len = lengths[s];
      if (len == 0) continue;
      symbol[offset[len]++] = static_cast<std::uint16_t>(s);
      unsigned c = next[len]++;
      if (len > kTableBits) continue;
      unsigned reversed = 0;  // codes go into the stream from their top bit down
      for (unsigned i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      for (unsigned i = reversed; i < (1u << kTableBits); i += 1u << len) {
        table[i] = static_cast<std::uint16_t>(s << 4 | len);
      }
    }
    return true;
  }

  // Decodes a code longer than the table from `bits`, one bit at a time; -1 when there is none.
  int decode_long(std::uint64_t bits, unsigned& length) const {
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits & 1u);
      bits >>= 1;
      int n = count[len];
      if (code - n < first) {
        length = len;
        return symbol[static_cast<std::size_t>(index + (code - first))];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// Reads a stream lowest bit first, keeping at least 56 bits at hand; past the end it reads
// zeros and counts them, so a cut stream is found out without reading beyond it.
class Bits {
 public:
  explicit Bits(std::span<const std::byte> bytes)
      : begin_(reinterpret_cast<const std::uint8_t*>(bytes.data())), next_(begin_), end_(begin_ + bytes.size()) {}

  void refill() {
    if (end_ - next_ >= 8) {
      std::uint64_t word = 0;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, next_, 8);
      } else {
        for (int i = 7; i >= 0; --i) word = word << 8 | next_[i];
      }
      // The bits above `count_` may already hold the next bytes: or-ing them again keeps them.
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      if (next_ < end_) {
        buffer_ |= static_cast<std::uint64_t>(*next_++) << count_;
      } else {
        ++past_end_;
      }
      count_ += 8;
    }
  }

  std::uint64_t peek() const { return buffer_; }
  std::uint32_t take(unsigned n) {
    auto v = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    drop(n);
    return v;
  }
  void drop(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }

  int decode(const Code& code) {
    std::uint16_t entry = code.table[buffer_ & ((1u << kTableBits) - 1)];
    if (entry != 0) {
      drop(entry & 15u);
      return entry >> 4;
    }
    unsigned length = 0;
    int symbol = code.decode_long(buffer_, length);
    if (symbol >= 0) drop(length);
    return symbol;
  }

  std::uint64_t position() const { return (static_cast<std::uint64_t>(next_ - begin_) + past_end_) * 8 - count_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool overrun() const { return position() > static_cast<std::uint64_t>(size()) * 8; }
  // Well past the end: every symbol would decode from zeros from here on.
  bool exhausted() const { return past_end_ > 8; }
  const std::uint8_t* bytes() const { return begin_; }

  void seek_byte(std::size_t at) {
    next_ = begin_ + at;
    buffer_ = 0;
    count_ = 0;
    past_end_ = 0;
  }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* next_;
  const std::uint8_t* end_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
  std::size_t past_end_ = 0;
};

// Reads the symbols of one Huffman-coded block up to its end-of-block code.
bool walk_symbols(Bits& in, const Code& literals, const Code& distances) {
  for (;;) {
    if (in.exhausted()) return false;
    in.refill();
    // 56 bits hold three literal codes: most of a barely compressible block is literals.
    int symbol = in.decode(literals);
    for (int i = 0; i < 2 && symbol >= 0 && symbol < 256; ++i) symbol = in.decode(literals);
    if (symbol < 256) {
      if (symbol < 0) return false;
      continue;
    }
    if (symbol == 256) return true;
    in.refill();  // enough for the extra bits, a distance code and its extra bits
    symbol -= 257;
    if (symbol >= 29) return false;
    in.drop(kLengthExtra[static_cast<std::size_t>(symbol)]);
    int distance = in.decode(distances);
    if (distance < 0 || distance >= 30) return false;
    in.drop(kDistanceExtra[static_cast<std::size_t>(distance)]);
  }
}

bool read_dynamic_codes(Bits& in, Code& literals, Code& distances) {
  in.refill();
  unsigned literal_count = in.take(5) + 257;
  unsigned distance_count = in.take(5) + 1;
  unsigned length_count = in.take(4) + 4;
  if (literal_count > 286 || distance_count > 30) return false;
  std::array<std::uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < length_count; ++i) {
    in.refill();
    code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  }
  Code length_code;
  if (!length_code.build(code_lengths.data(), 19)) return false;

  std::array<std::uint8_t, 286 + 30> lengths{};
  unsigned total = literal_count + distance_count;
  for (unsigned i = 0; i < total;) {
    in.refill();
    if (in.exhausted()) return false;
    int symbol = in.decode(length_code);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > total) return false;
    for (unsigned k = 0; k < repeat; ++k) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;
  return literals.build(lengths.data(), literal_count) &&
         distances.build(lengths.data() + literal_count, distance_count);
}

void build_fixed_codes(Code& literals, Code& distances) {
  std::array<std::uint8_t, kMaxSymbols> lengths{};
  for (unsigned s = 0; s < kMaxSymbols; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  literals.build(lengths.data(), kMaxSymbols);
  lengths.fill(5);
  distances.build(lengths.data(), 30);
}

}  // namespace

std::optional<StreamEnd> find_stream_end(std::span<const std::byte> stream) {
  Bits in(stream);
  Code literals;
  Code distances;
  bool fixed_built = false;
  for (;;) {
    in.refill();
    std::uint64_t header = in.position();
    bool last = in.take(1) != 0;
    unsigned type = in.take(2);
    if (type == 0) {
      // Stored: from the next byte boundary, a length, its complement and the bytes themselves.
      std::size_t at = static_cast<std::size_t>((in.position() + 7) / 8);
      if (at + 4 > in.size()) return std::nullopt;
      const std::uint8_t* p = in.bytes() + at;
      unsigned length = p[0] | p[1] << 8;
      unsigned complement = p[2] | p[3] << 8;
      if (length != (~complement & 0xFFFFu) || at + 4 + length > in.size()) return std::nullopt;
      in.seek_byte(at + 4 + length);
    } else if (type == 1) {
      if (!fixed_built) {
        build_fixed_codes(literals, distances);
        fixed_built = true;
      }
      if (!walk_symbols(in, literals, distances)) return std::nullopt;
    } else if (type == 2) {
      fixed_built = false;
      if (!read_dynamic_codes(in, literals, distances) || !walk_symbols(in, literals, distances)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (in.overrun()) return std::nullopt;
    if (last) return StreamEnd{header, in.position()};
  }
}

std::optional<std::size_t> make_joinable(std::span<std::byte> stream, std::size_t size) {
  auto end = find_stream_end(stream.first(size));
  if (!end || (end->end_bit + 7) / 8 != size) return std::nullopt;
  auto* bytes = reinterpret_cast<std::uint8_t*>(stream.data());
  bytes[end->last_block_bit / 8] &= static_cast<std::uint8_t>(~(1u << (end->last_block_bit % 8)));
  // An empty stored block follows: three zero header bits, zeros to the byte boundary, then
  // the length 0 and its complement.
  std::size_t used = static_cast<std::size_t>(end->end_bit / 8);
  unsigned bits = static_cast<unsigned>(end->end_bit % 8);
  std::size_t lengths_at = static_cast<std::size_t>((end->end_bit + 3 + 7) / 8);
  if (lengths_at + 4 > stream.size()) return std::nullopt;
  if (bits != 0) bytes[used] &= static_cast<std::uint8_t>((1u << bits) - 1);
  for (std::size_t i = bits != 0 ? used + 1 : used; i < lengths_at; ++i) bytes[i] = 0;
  bytes[lengths_at] = 0;
  bytes[lengths_at + 1] = 0;
  bytes[lengths_at + 2] = 0xFF;
  bytes[lengths_at + 3] = 0xFF;
  return lengths_at + 4;
}

}  // namespace varn::zip
