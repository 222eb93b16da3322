// How many files the process may hold open. Desktops start a program with a soft limit of
// 1,024 (for programs that still wait with select(), which breaks above it) under a hard limit
// many times higher; a program that needs more raises its own soft limit, and hands the programs
// it starts the limit it was started with.
#pragma once

namespace varn::platform {

// Once at start, before other threads: the soft limit on open files becomes the hard one. The
// programs started afterwards get the soft limit of before. A limit that cannot be raised stays.
void raise_open_file_limit();

}  // namespace varn::platform
