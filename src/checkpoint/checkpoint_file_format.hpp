// The checkpoint file's bytes in both directions. Writing is exact: two-space
// indentation, pure ASCII (\u escapes, surrogate pairs above U+FFFF), "{}"
// for no endpoints and one final line feed, so that a file read back and
// written again gives the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "checkpoint/checkpoint_model.hpp"

namespace qls::checkpoint {

// The file content for a checkpoint.
std::string encode_checkpoint_file(const JobCheckpoint& checkpoint);

// Reads a file's bytes: strict UTF-8 without byte-order mark, one JSON text
// (RFC 8259, no NaN or Infinity), then JobCheckpoint::from_json_data.
// Throws std::invalid_argument (bad bytes, bad content) or
// utils::json::JsonParseError (not JSON).
JobCheckpoint decode_checkpoint_file(std::string_view bytes);

}  // namespace qls::checkpoint
