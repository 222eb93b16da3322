/*
 * Exercises the two console loops: read_console_stream, which cuts incoming bytes into decoded
 * lines, and write_console_input, which sends queued commands. Both work through callbacks, so
 * strings and counters take the place of pipes. A read callback returns a byte count, 0 at the end
 * or -1 on an error, and the line callback returns false to stop the reader.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "varn/supervisor/output.hpp"

namespace vs = varn::supervisor;

namespace {

// Runs the reader over `input` delivered in chunks of `chunk` bytes.
std::vector<vs::RawLine> read_all(const std::string& input, std::size_t limit = 8192,
                                  std::size_t chunk = vs::READ_CHUNK_BYTES) {
  std::size_t at = 0;
  std::vector<vs::RawLine> lines;
  vs::read_console_stream(
      [&](char* buf, std::size_t cap) -> std::ptrdiff_t {
        // Never more than the reader's buffer, the chosen chunk or what is left. At the end of the
        // input this is 0, which tells the reader that the stream is over.
        const std::size_t n = std::min({cap, chunk, input.size() - at});
        input.copy(buf, n, at);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
      },
      vs::LogStream::std_err, limit,
      [&](vs::RawLine line) {
        lines.push_back(std::move(line));
        return true;
      });
  return lines;
}

std::vector<std::string> texts(const std::vector<vs::RawLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

}  // namespace

TEST(ConsoleText, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // In the first case F1 80 80, E1 80 and C2 are each the start of a character that breaks off, so
  // each becomes one mark, while the stray 80 and BF get one apiece. A surrogate gives three marks
  // because A0 may not follow ED, leaving no valid start longer than one byte.
  const Case cases[] = {
      // The Unicode standard's example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xC0\xAF", R + R},                                                       // overlong lead bytes are never valid
      {"\xED\xA0\x80", R + R + R},                                               // surrogates
      {"\xF4\x90\x80\x80", R + R + R + R},                                       // above U+10FFFF
      {"\xE2\x82", R},                                                           // cut short at the end
      {"ok \xE2\x82\xAC \xF0\x9F\x98\x80", "ok \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid stays
      {"plain ascii", "plain ascii"},
  };
  for (const Case& c : cases) {
    auto lines = read_all(c.bytes);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(lines[0].text, c.text);
  }
}

TEST(ConsoleStream, SplitsLinesAndRemovesOneCarriageReturn) {
  const auto lines = read_all("a\r\nb\r\r\n\n\nlast\r");
  // Only the last carriage return before a line feed goes, so "b\r\r" keeps one. Empty lines are
  // kept, and the unfinished last line loses its carriage return too.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"a", "b\r", "", "", "last"}));
  for (const auto& l : lines) {
    EXPECT_EQ(l.stream, vs::LogStream::std_err);
    EXPECT_FALSE(l.truncated);
  }
  EXPECT_EQ(texts(read_all("one\ntwo\n")), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts(read_all("no line feed at the end")), (std::vector<std::string>{"no line feed at the end"}));
  EXPECT_TRUE(read_all("").empty());
}

TEST(ConsoleStream, KeepsAtMostTheLineLimitAndMarksTheRestDropped) {
  const std::string exact(8192, 'x');
  const std::string over(8193, 'y');
  // The result may not depend on how the bytes arrive: several lines in one read, lines cut at odd
  // places, or one byte at a time.
  for (std::size_t chunk : {std::size_t{16384}, std::size_t{1000}, std::size_t{1}}) {
    const auto lines = read_all(exact + "\n" + over + "\n" + exact + "\r\n" + "next\n", 8192, chunk);
    ASSERT_EQ(lines.size(), 4u) << chunk;
    EXPECT_EQ(lines[0].text, exact);
    EXPECT_FALSE(lines[0].truncated);
    // The rest of an overlong line is dropped up to its line feed, so the next line starts clean.
    EXPECT_EQ(lines[1].text, over.substr(0, 8192));
    EXPECT_TRUE(lines[1].truncated);
    // The carriage return is the 8,193rd byte: the limit drops it, so the line is truncated.
    EXPECT_EQ(lines[2].text, exact);
    EXPECT_TRUE(lines[2].truncated);
    EXPECT_EQ(lines[3].text, "next");
    EXPECT_FALSE(lines[3].truncated);
  }
}

TEST(ConsoleStream, EndsAMultiByteCharacterCutByTheLimitWithAReplacement) {
  // The limit counts raw bytes, before decoding. After 8191 letters only E2 still fits, and that
  // lone lead byte becomes U+FFFD, so the decoded text is 8194 bytes long.
  const auto lines = read_all(std::string(8191, 'a') + "\xE2\x82\xAC" + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, std::string(8191, 'a') + "\xEF\xBF\xBD");
  EXPECT_TRUE(lines[0].truncated);
}

TEST(ConsoleStream, StopsReadingWhenTheLineQueueIsClosedAndSendsThePartialLineOnAnError) {
  int reads = 0;
  std::vector<vs::RawLine> got;
  vs::read_console_stream(
      [&](char* buf, std::size_t) -> std::ptrdiff_t {
        ++reads;
        std::string("a\nb\nc\n").copy(buf, 6);
        return 6;
      },
      vs::LogStream::std_out, 8192,
      [&](vs::RawLine l) {
        got.push_back(std::move(l));
        // Refusing more after the second line leaves "c" undelivered, although it came in the same
        // read, and prevents another read.
        return got.size() < 2;
      });
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"a", "b"}));

  bool first = true;
  got.clear();
  vs::read_console_stream(
      [&](char* buf, std::size_t) -> std::ptrdiff_t {
        // The first read ends in the middle of a line and the second fails. "part" must still be
        // delivered, as it would be at a normal end.
        if (!first) return -1;
        first = false;
        std::string("done\npart").copy(buf, 9);
        return 9;
      },
      vs::LogStream::std_out, 8192,
      [&](vs::RawLine l) {
        got.push_back(std::move(l));
        return true;
      });
  EXPECT_EQ(texts(got), (std::vector<std::string>{"done", "part"}));
}

TEST(ConsoleInput, WritesEachCommandWithALineFeedAndStopsAtTheFirstError) {
  std::deque<std::string> queue = {"say hi", "", "list", "never"};
  std::string written;
  int flushes = 0;
  vs::write_console_input(
      [&]() -> std::optional<std::string> {
        if (queue.empty()) return std::nullopt;
        auto s = queue.front();
        queue.pop_front();
        return s;
      },
      [&](const char* data, std::size_t size) -> std::ptrdiff_t {
        // "say hi" and the empty command, with their line feeds, make 8 bytes, and "list" brings
        // the total to 12. The write of its line feed then returns 0, which ends the loop.
        if (written.size() >= 12) return 0;                    // the pipe is gone
        // Taking at most two bytes per call forces the loop to go on with the remainder until a
        // command is complete.
        const std::size_t n = std::min<std::size_t>(size, 2);  // short writes
        written.append(data, n);
        return static_cast<std::ptrdiff_t>(n);
      },
      [&] {
        ++flushes;
        return true;
      });
  EXPECT_EQ(written, "say hi\n\nlist");
  // A flush follows each command that was written in full, so the interrupted "list" gets none.
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(queue, std::deque<std::string>{"never"});  // left unwritten once the pipe failed
}
