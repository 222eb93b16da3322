/*
 * Checks LargeBuffer from one byte to just under 5 MiB plus a page: the memory holds what is
 * written, a block above 2 MiB is aligned to 2 MiB, and a move passes on pointer and size.
 */
#include "varn/platform/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

using varn::platform::LargeBuffer;

namespace {

// Fills every byte with a pattern of its place, then reads each back.
void expect_every_byte_holds(const LargeBuffer& buffer) {
  // The cast keeps the low byte, so places 0, 1 and 2 hold 7, 138 and 13 (269 - 256). As 131 is
  // odd, the pattern repeats only after 256 bytes.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer.get()[i] = static_cast<std::byte>(i * 131 + 7);
  // Counting gives one failure for a bad buffer, not one for each byte.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < buffer.size(); ++i) wrong += buffer.get()[i] != static_cast<std::byte>(i * 131 + 7);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace

TEST(LargeBuffer, EveryByteOfBuffersFromTheHeapAndMappedOnTheirOwnCanBeWrittenAndRead) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::size_t sizes[] = {1,        64 * 1024 + 3,  2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 2 * kMiB + 70'001,
                               4 * kMiB, 5 * kMiB + 4095};
  for (std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    LargeBuffer buffer(bytes);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.size(), bytes);
    expect_every_byte_holds(buffer);
  }
}

TEST(LargeBuffer, AMappedBufferStartsOnAHugePageBoundary) {
  LargeBuffer buffer((std::size_t{2} << 20) + 1000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.get()) % (std::size_t{2} << 20), 0u);
}

TEST(LargeBuffer, MovingHandsTheMemoryOverAndLeavesTheSourceEmpty) {
  LargeBuffer first(std::size_t{3} << 20);
  std::byte* data = first.get();
  LargeBuffer second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), data);
  // The target already owns 16 bytes, so assignment has to replace both its pointer and its size.
  LargeBuffer third(16);
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_EQ(third.get(), data);
  EXPECT_EQ(third.size(), std::size_t{3} << 20);
  expect_every_byte_holds(third);
}
