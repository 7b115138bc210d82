// The api unit's names for the JSON unit's compaction (json/compact.h), whose default, HTML
// escaping, is what every answer of the API needs.
#pragma once

#include "json/compact.h"

namespace norvask::api {

using json::AppendCompact;
using json::CompactJSON;

}  // namespace norvask::api
