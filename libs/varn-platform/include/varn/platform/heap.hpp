// The process heap, set for how VARN allocates: now and then one job makes a great many
// short-lived allocations (a listing of 200,000 entries is tens of megabytes while it is built)
// on one of many worker threads. Left alone, glibc gives each thread that allocates at once an
// arena of its own, up to eight per core, and each arena keeps the peak of the biggest job that
// ran in it; and big buffers stop going straight back to the system once one has been freed.
#pragma once

namespace varn::platform {

// Once at start, before other threads: two arenas for every thread (a big job's garbage lands
// in one of two, whichever thread ran it), and buffers of 1 MiB and more mapped on their own
// and unmapped when freed, at a fixed threshold rather than one that rises after each big free.
void tune_heap();

// Hands the free memory inside the arenas back to the system; after a large job's data is
// freed. It walks every free block, so it follows large jobs only.
void release_free_heap();

}  // namespace varn::platform
