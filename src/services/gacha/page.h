#pragma once
// The gacha overlay page's files, carried by the plugin and handed to the
// server by the shell: "gacha.html", "runtime.js" and "styles/<id>.js".
#include "core/embed.h"

namespace qelm::gacha {

const embed::FS& PageFiles();

}  // namespace qelm::gacha
