/*
 * Fixes the texts and values that errors and progress reports show to the outside. Each error
 * factory is paired with its full message, and progress is compared as compact JSON, so a changed
 * word, key or key order fails here.
 */
#include "varn/runtime/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace varn::runtime {
namespace {

TEST(RuntimeError, EachKindHasItsOwnText) {
  // The order matters: the checks after the loop pick wrong_major by index 7 and the io error by
  // index 8. An io error passes on the system's text with no prefix, and the expected one is
  // Linux's wording and number for ENOSPC.
  const std::pair<RuntimeError, const char*> cases[] = {
      {RuntimeError::unreachable("timed out"), "could not reach the Java download service: timed out"},
      {RuntimeError::no_build(17, "linux", "x64"), "no Eclipse Temurin build is published for Java 17 on linux/x64"},
      {RuntimeError::untrusted_source("evil.example", "github.com"),
       "refusing to download from evil.example: VARN only accepts Java packages from github.com"},
      {RuntimeError::checksum_mismatch("aa", "bb"),
       "the downloaded runtime does not match its published checksum (expected aa, got bb)"},
      {RuntimeError::unpack("truncated gzip input"),
       "the downloaded archive could not be unpacked: truncated gzip input"},
      {RuntimeError::unsafe_archive(), "the archive contains an entry that would write outside the runtime folder"},
      {RuntimeError::not_java(), "the unpacked runtime is not a working Java installation"},
      {RuntimeError::wrong_major(17, 21), "the unpacked runtime reports Java 17, but Java 21 was requested"},
      {RuntimeError::io(platform::IoError::from_os(ENOSPC)), "No space left on device (os error 28)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The arguments are found first, then requested; swapping them would still give a plausible
  // sentence.
  EXPECT_EQ(cases[7].first.found(), 17u);
  EXPECT_EQ(cases[7].first.requested(), 21u);
  EXPECT_EQ(cases[8].first.io_error()->kind(), platform::IoErrorKind::storage_full);
}

// An unknown total is written as null and the key is kept, so a reader can count on all three
// keys.
TEST(JavaProgress, IsWrittenWithItsStageNameAndANullTotalWhenUnknown) {
  EXPECT_EQ(json::dump_compact(java_progress_to_json({JavaStage::downloading, 65536, 1048576})),
            R"({"stage":"downloading","bytesDone":65536,"bytesTotal":1048576})");
  EXPECT_EQ(json::dump_compact(java_progress_to_json({JavaStage::checking, 0, std::nullopt})),
            R"({"stage":"checking","bytesDone":0,"bytesTotal":null})");
  const char* names[] = {"locating", "downloading", "verifying", "installing", "checking"};
  // The cast ties each name to its enumerator's value, 0 to 4, so reordering JavaStage breaks
  // this.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(java_stage_name(static_cast<JavaStage>(i)), names[i]);
}

}  // namespace
}  // namespace varn::runtime
