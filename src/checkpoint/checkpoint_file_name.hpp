// The name of a job's checkpoint file: a readable part made from the job id,
// and a hash part that keeps ids apart when the readable part loses
// characters. The lock and temporary files are named after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qls::checkpoint {

inline constexpr std::size_t CHECKPOINT_FILE_NAME_HASH_LENGTH = 8;
inline constexpr std::string_view CHECKPOINT_FILE_EXTENSION = ".json";

// "<readable>-<first 8 hex digits of SHA-256(job_id)>.json"; for example
// "abc-ba7816bf.json". The readable part is the trimmed id with every run of
// characters other than [A-Za-z0-9_-] replaced by "_", "_" and "-" stripped
// from both ends, or "job" when nothing is left. Never throws but bad_alloc.
std::string build_checkpoint_file_name(std::string_view job_id);

}  // namespace qls::checkpoint
