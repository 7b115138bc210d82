// Re-encoding a JSON value as it comes out of a round trip through a generic value (Go's
// interface{}): objects with their keys in byte order, of repeated keys the last one; every
// number as a 64-bit float ("1.0" and "1" both become 1, 2^53+1 loses its last digit); strings
// escaped anew. Stored schemas and untyped filter values are written back this way. Pure
// functions; thread-safe.
#pragma once

#include "json/reader.h"
#include "json/writer.h"

namespace norvask::json {

void WriteGeneric(Writer& w, Element e);

}  // namespace norvask::json
