#pragma once
// The OBS link's share that other features take: the scene switch the
// counters and the credits are handed.
#include <string>

#include "core/error.h"

namespace qelm::app {

class App;

// Switches OBS to the scene with the stored connection settings; needs no
// finished start-up.
Status switchOBSScene(App& app, const std::string& scene);

}  // namespace qelm::app
