// Memory for a buffer that is filled through, of megabytes. From 2 MiB it is mapped on its own
// and, where the system gives huge pages on request, in them: filling 2 MiB then takes one page
// fault rather than 512, and in a virtual machine each fault costs tens of microseconds. Smaller
// ones come from the heap. The bytes are not zeroed.
#pragma once

#include <cstddef>

namespace varn::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LargeBuffer(std::size_t bytes);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  std::byte* get() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace varn::platform
