#include "internal/relay/store/store.h"

namespace vq::relay::store {

const Error ErrExists("already exists");
const Error ErrNoChangeFeed("this database engine sends no change notices");

Result<std::unique_ptr<ChangeFeed>> Store::WatchPeers() { return ErrNoChangeFeed; }

}  // namespace vq::relay::store
