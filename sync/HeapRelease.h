// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace zarnith {

// Gives the pages of freed heap memory back to the system. A pass over a large folder builds and
// drops maps of every file; the allocator keeps what they took, so that an idle engine would hold
// its largest pass's memory for good. Called after such passes; cheap when little is free.
void releaseFreedHeap();

}  // namespace zarnith
