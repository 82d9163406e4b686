// SPDX-License-Identifier: Apache-2.0
#include "sync/HeapRelease.h"

#include <malloc.h>

// Under a sanitizer, malloc is the sanitizer's own, and glibc's arenas, which trimming walks, were
// never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARNITH_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARNITH_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace zarnith {

// glibc keeps freed memory in each thread's arena; trimming walks every arena, not only the top of
// the main heap.
void releaseFreedHeap() {
#ifndef ZARNITH_SANITIZER_ALLOCATOR
    ::malloc_trim(0);
#endif
}

}  // namespace zarnith
