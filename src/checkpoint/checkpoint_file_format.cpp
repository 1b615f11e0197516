/*
 * Writes a checkpoint's JSON text member by member and reads it back through the shared JSON
 * parser. Encoding sends keys and strings through one escaper, so the output depends only on the
 * record's values and endpoint order. Decoding checks the bytes, then the JSON syntax, and leaves
 * the content rules to JobCheckpoint.
 */
#include "checkpoint/checkpoint_file_format.hpp"

#include <stdexcept>

#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace qls::checkpoint {

namespace {

// A JSON string in pure ASCII: everything outside U+0020..U+007E escaped.
void append_ascii_string(std::string& out, std::string_view text) {
  utils::json::write_string(out, text, utils::json::StringEscapes::PRINTABLE_ASCII);
}

void append_member_key(std::string& out, int indent, std::string_view key) {
  out.append(static_cast<std::size_t>(indent), ' ');
  append_ascii_string(out, key);
  out += ": ";
}

}  // namespace

std::string encode_checkpoint_file(const JobCheckpoint& checkpoint) {
  std::string out = "{\n";
  append_member_key(out, 2, JOB_ID_FIELD);
  append_ascii_string(out, checkpoint.job_id());
  out += ",\n";
  append_member_key(out, 2, JOB_FINGERPRINT_FIELD);
  append_ascii_string(out, checkpoint.job_fingerprint());
  out += ",\n";
  append_member_key(out, 2, ENDPOINTS_FIELD);
  const auto& endpoints = checkpoint.endpoints();
  if (endpoints.empty()) {
    out += "{}\n";
  } else {
    out += "{\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      append_member_key(out, 4, endpoints[i].first);
      out += "{\n";
      append_member_key(out, 6, CURSOR_FIELD);
      append_ascii_string(out, endpoints[i].second.cursor());
      out += "\n    }";
      // With two endpoints, i = 0 gives 1 < 2 and a comma, i = 1 gives 2 < 2 and a bare line feed.
      out += i + 1 < endpoints.size() ? ",\n" : "\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

JobCheckpoint decode_checkpoint_file(std::string_view bytes) {
  // The mark is itself valid UTF-8, so the next check would let it through; substr shortens itself
  // for inputs under three bytes.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    throw std::invalid_argument("Checkpoint file must not start with a byte-order mark.");
  if (!utils::is_valid_utf8(bytes))
    throw std::invalid_argument("Checkpoint file is not valid UTF-8.");
  utils::json::ParseOptions options;
  options.allow_non_finite = false;
  return JobCheckpoint::from_json_data(utils::json::parse(bytes, options));
}

}  // namespace qls::checkpoint
