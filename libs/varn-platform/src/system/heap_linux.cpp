#include "varn/platform/heap.hpp"

#include <malloc.h>

namespace varn::platform {

namespace {
constexpr int kArenas = 2;
constexpr int kMappedFrom = 1 << 20;
}  // namespace

void tune_heap() {
  (void)mallopt(M_ARENA_MAX, kArenas);
  // Setting the threshold also turns off glibc's own raising of it (and of the trim threshold).
  (void)mallopt(M_MMAP_THRESHOLD, kMappedFrom);
}

void release_free_heap() { (void)malloc_trim(0); }

}  // namespace varn::platform
