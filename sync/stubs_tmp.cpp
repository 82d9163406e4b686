// Temporary: operations not written yet.
#include "sync/SyncClient.h"

namespace zarnith {


}  // namespace zarnith
