// The node's version, from one source: the build's project version, the git description of the
// source it was built from, the commit and the build time (set by the build).
#pragma once

#include <string_view>

namespace norvask::version {

// The project version alone ("0.1.1"): what Info reports as the application's version.
std::string_view Project();
// The project version and the git description of the source ("0.1.1+ce1b8f1"), or the project
// version alone when the build had no description. What -v, norvask-admin --version, the
// norvask_build_info metric and the package show.
std::string_view Full();
std::string_view Commit();     // short commit hash; empty when unknown
std::string_view BuildTime();  // RFC 3339 UTC; empty when unknown

}  // namespace norvask::version
