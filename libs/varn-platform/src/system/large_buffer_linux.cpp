#include "varn/platform/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace varn::platform {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

LargeBuffer::LargeBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes < kHugePage) {
    data_ = new std::byte[bytes];
    return;
  }
  // A huge page needs an aligned start: map a page more, then give back what lies outside. The
  // tail past the last whole huge page stays in small pages, so a buffer a little over 2 MiB
  // costs no second huge page.
  std::size_t mapped = bytes + kHugePage;
  void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(at);
  std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) (void)munmap(at, aligned - start);
  std::uintptr_t end = start + mapped;
  std::uintptr_t used_end = (aligned + bytes + 4095) & ~std::uintptr_t{4095};
  if (end > used_end) (void)munmap(reinterpret_cast<void*>(used_end), end - used_end);
  // Advice only: without huge pages the buffer is an ordinary mapping.
  (void)madvise(reinterpret_cast<void*>(aligned), used_end - aligned, MADV_HUGEPAGE);
  data_ = reinterpret_cast<std::byte*>(aligned);
  mapped_ = true;
}

LargeBuffer::~LargeBuffer() { release(); }

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void LargeBuffer::release() {
  if (!data_) return;
  if (mapped_) {
    (void)munmap(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace varn::platform
