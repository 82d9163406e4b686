#include "sync/LargeBuffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zarnith::LargeBuffer {

void reserve(std::string& buffer, std::size_t size) {
    constexpr std::uintptr_t hugePage = 2 << 20;
    const bool isFresh = buffer.capacity() < size;
    buffer.reserve(size);
    if (!isFresh || size < 4 * hugePage)
        return;
    // Only whole large pages inside the allocation; the kernel ignores the advice where it cannot
    // follow it.
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (start + buffer.capacity()) & ~(hugePage - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace zarnith::LargeBuffer
