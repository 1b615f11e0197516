/*
 * Derives a file name from a job id by joining a cleaned-up copy of it to a shortened hash of the
 * unmodified id.
 */
#include "checkpoint/checkpoint_file_name.hpp"

#include "checkpoint/sha256.hpp"
#include "utils/text.hpp"

namespace qls::checkpoint {

namespace {

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// For " Prod: EU/1 " the result is "Prod_EU_1", the colon and space collapsing into one
// underscore. An underscore already in the id ends a run, so "a _b" gives "a__b".
std::string readable_part(std::string_view job_id) {
  std::string out;
  bool in_run = false;
  for (char c : utils::trim(job_id)) {
    if (is_name_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  std::size_t first = out.find_first_not_of("_-");
  if (first == std::string::npos) return "job";
  std::size_t last = out.find_last_not_of("_-");
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string build_checkpoint_file_name(std::string_view job_id) {
  return readable_part(job_id) + "-" +
         sha256_hex(job_id).substr(0, CHECKPOINT_FILE_NAME_HASH_LENGTH) +
         std::string(CHECKPOINT_FILE_EXTENSION);
}

}  // namespace qls::checkpoint
