/*
 * Builds a LogConfig from the `log` mapping, key by key. Each reader returns its default when the
 * key is absent and throws when the value has the wrong type or range, so parse just collects four
 * checked values.
 */
#include "config/parser/log_config_parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "config/parser/raw_value.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::config::log_config_parser {

namespace {

using parser::present_value;
using utils::yaml::Kind;
using utils::yaml::Node;

bool read_flag(const Node& section, std::string_view key, bool default_value) {
  const Node* v = present_value(section, key);
  if (!v) return default_value;
  if (!v->is(Kind::BOOLEAN))
    throw exceptions::ConfigException(fmt::format("Field 'log.{}' must be a boolean value.", key));
  return v->as_bool();
}

std::int64_t read_files_count(const Node& section) {
  const Node* v = present_value(section, "log_files_count");
  if (!v) return DEFAULT_LOG_FILES_COUNT;
  // Works on the digits, not on a converted number, so that a value too large for 64 bits is told
  // apart from a negative one: 9223372036854775808 passes here and gets the upper-limit message
  // below. The reference keeps the temporary string alive to the end of the function.
  const std::string& digits = v->is(Kind::INTEGER) ? v->integer_text() : std::string();
  if (digits.empty() || digits[0] == '-' || digits == "0")
    throw exceptions::ConfigException(
        "Field 'log.log_files_count' must be a positive integer value.");
  if (const auto count = v->as_int64()) return *count;
  // The rotation's counter cannot hold more.
  throw exceptions::ConfigException(
      fmt::format("Field 'log.log_files_count' must be less than or equal to {}.",
                  std::numeric_limits<std::int64_t>::max()));
}

LogFormat read_format(const Node& section) {
  const Node* v = present_value(section, "format");
  if (!v) return LogFormat::TEXT;
  if (const auto text = parser::text_of(v))
    if (const auto format = from_text<LogFormat>(*text)) return *format;
  throw exceptions::ConfigException(fmt::format(
      "Field 'log.format' must be 'text' or 'json', not '{}'.", parser::raw_value_text(v)));
}

}  // namespace

LogConfig parse(const Node& root) {
  const Node* section = present_value(root, LOG);
  // A section that is not a mapping gives the defaults as well, without an error.
  if (!section || !section->is(Kind::MAPPING)) return LogConfig{};
  const bool debug = read_flag(*section, "debug", DEFAULT_LOG_DEBUG);
  const std::int64_t files_count = read_files_count(*section);
  const bool syslog_enabled = read_flag(*section, "syslog_enabled", DEFAULT_SYSLOG_ENABLED);
  const LogFormat format = read_format(*section);
  return LogConfig{debug, files_count, syslog_enabled, format};
}

}  // namespace qls::config::log_config_parser
