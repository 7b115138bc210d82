#include "base/version.h"

namespace norvask::version {

std::string_view Project() { return NORVASK_PROJECT_VERSION; }
std::string_view Full() { return NORVASK_VERSION; }
std::string_view Commit() { return NORVASK_GIT_COMMIT; }
std::string_view BuildTime() { return NORVASK_BUILD_TIME; }

}  // namespace norvask::version
