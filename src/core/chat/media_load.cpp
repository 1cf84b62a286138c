#include "core/chat/bus.h"

namespace qelm::chat {

void Bus::installEmoteLoader() {}

}  // namespace qelm::chat
