// The rule Elasticsearch applies to index names, checked before a name is committed or searched.
#pragma once

#include <string_view>

namespace norvask::es {

// Whether Elasticsearch accepts `name` as the name of a new index: not empty, not "." or "..",
// at most 255 bytes of valid UTF-8, no upper-case letter, none of \ / * ? " < > | , # : or a
// blank, and not starting with -, _ or +.
bool ValidIndexName(std::string_view name);

}  // namespace norvask::es
