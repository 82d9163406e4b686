#pragma once

#include <cstddef>
#include <string>

namespace zarnith::LargeBuffer {

// Reserves room for `size` bytes in `buffer` and, where the platform allows, asks for it to be
// backed by large pages: a file-sized buffer then takes a few hundred page faults instead of tens
// of thousands, which is much of the cost of filling it the first time.
void reserve(std::string& buffer, std::size_t size);

}  // namespace zarnith::LargeBuffer
