// The Avro unit: the lenient schema parser (schema.h), decoded values (value.h) and the strict
// codec of the Avro JSON encoding (codec.h).
#pragma once

#include "avro/codec.h"   // IWYU pragma: export
#include "avro/schema.h"  // IWYU pragma: export
#include "avro/value.h"   // IWYU pragma: export
