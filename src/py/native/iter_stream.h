// An Arrow C stream over a Python iterator of this module's batches: how a
// table read on several threads hands its batches to a consumer of streams
// (pyarrow, Polars, DuckDB) as they are, exported by this module alone.
#pragma once

#include <string>
#include <vector>

#include "py/pyref.h"
#include "xmlstream/types.h"

namespace qk::py {

// A capsule holding the stream of the batches `iterator` gives, each with
// the columns `names` of `types` (one each, or none: all strings), which
// make the stream's schema. A batch with other columns fails the stream
// rather than reach the consumer.
Ref iter_stream_capsule(std::vector<std::string> names, std::vector<xml::ValueType> types, PyObject* iterator);

}  // namespace qk::py
