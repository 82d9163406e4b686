// Placeholder: safe path resolution arrives here.
#include "sync/PathUtil.h"

namespace zarnith::PathUtil {

Result<std::filesystem::path> safeFileURL(const std::filesystem::path&, std::string_view) { return ZarnithError::badPath; }

}  // namespace zarnith::PathUtil
