#include "services/gacha/page.h"

#include "embed_gacha_static.h"

namespace qelm::gacha {

const embed::FS& PageFiles() { return embed::gacha_static(); }

}  // namespace qelm::gacha
