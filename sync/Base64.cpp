// Placeholder: the strict codec arrives here.
#include "sync/Base64.h"

namespace zarnith::Base64 {

std::string encode(std::string_view) { return {}; }
std::optional<std::string> decode(std::string_view) { return std::nullopt; }

}  // namespace zarnith::Base64
