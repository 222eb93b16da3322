#include "varn/supervisor/output.hpp"

#include <cstring>

namespace varn::supervisor {

namespace {

constexpr std::size_t INITIAL_LINE_CAPACITY = 256;
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

bool is_cont(unsigned char b) { return (b & 0xC0u) == 0x80u; }

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  const unsigned char b = s[i];
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= n || !is_cont(s[i + k])) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string to_text_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && s[i] < 0x80) ++i;
  if (i == n) return std::string(bytes);

  std::string out;
  out.reserve(n + 8);
  out.append(bytes.data(), i);
  while (i < n) {
    if (s[i] < 0x80) {
      const std::size_t start = i;
      while (i < n && s[i] < 0x80) ++i;
      out.append(bytes.data() + start, i - start);
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_at(s, n, i, bad);
    if (len != 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      out.append(REPLACEMENT, 3);
      i += bad;
    }
  }
  return out;
}

LineSplitter::LineSplitter(LogStream stream, std::size_t max_line_bytes) : stream_(stream), limit_(max_line_bytes) {
  line_.reserve(INITIAL_LINE_CAPACITY);
}

bool LineSplitter::send_line(const LineSink& sink) {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  RawLine raw{to_text_lossy(line_), stream_, truncated_};
  line_.clear();
  truncated_ = false;
  return sink(std::move(raw));
}

bool LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t segment = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data())
                                   : bytes.size();
    const std::size_t room = limit_ > line_.size() ? limit_ - line_.size() : 0;
    if (segment > room) {
      line_.append(bytes.data(), room);
      truncated_ = true;
    } else {
      line_.append(bytes.data(), segment);
    }
    if (!lf) return true;
    if (!send_line(sink)) return false;
    bytes.remove_prefix(segment + 1);
  }
  return true;
}

bool LineSplitter::finish(const LineSink& sink) {
  if (line_.empty()) return true;
  return send_line(sink);
}

void read_console_stream(const ByteReader& read, LogStream stream, std::size_t max_line_bytes, const LineSink& sink) {
  LineSplitter splitter(stream, max_line_bytes);
  std::string buffer(READ_CHUNK_BYTES, '\0');
  for (;;) {
    const std::ptrdiff_t got = read(buffer.data(), buffer.size());
    if (got <= 0) break;
    if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), sink)) return;
  }
  splitter.finish(sink);
}

void write_console_input(const CommandSource& next, const ByteWriter& write, const ByteFlusher& flush) {
  while (std::optional<std::string> command = next()) {
    command->push_back('\n');
    std::string_view rest(*command);
    while (!rest.empty()) {
      const std::ptrdiff_t wrote = write(rest.data(), rest.size());
      if (wrote <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    if (!flush()) return;
  }
}

}  // namespace varn::supervisor
