#include "sync/HeapRelease.h"

#include <malloc.h>

namespace zarnith {

// glibc keeps freed memory in each thread's arena; trimming walks every arena, not only the top of
// the main heap.
void releaseFreedHeap() { ::malloc_trim(0); }

}  // namespace zarnith
