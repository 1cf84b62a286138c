// Evaluation: a subject's values against the enabled achievements of its
// kind. This version grants nothing yet; the silent grant, the loop's
// flush and the credits' hook already go through here.
#include "services/achievements/service.h"

namespace qelm::achievements {

EvalContext Service::newEvalContext(bool bulk) { return EvalContext{.bulk = bulk}; }

Result<int64_t> Service::evaluate(EvalContext&, const std::string&, bool) { return 0; }

}  // namespace qelm::achievements
