// Counts the allocations a thread makes while counting is on (the whole test program's
// operator new goes through counting_allocator.cpp).
#pragma once

#include <cstddef>

namespace varn::desktop::testing_support {

void start_counting_allocations();
// Stops counting and gives the number of allocations since the start.
std::size_t stop_counting_allocations();

}  // namespace varn::desktop::testing_support
