// The program's own log lines as the log file and standard error carry them:
// the text line ("2025-03-01T06:00:00Z INFO     logger message", the error's
// details on further lines when the record carries them), or one JSON object
// per line (`log.format: json`), and the journal's priority prefix.
#pragma once

#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/logger.hpp"

namespace qls::logging {

// "LEVEL    logger message" (the level padded to 8), then the details' lines
// when the record carries details; no time stamp, no final line feed.
std::string format_text_body(const utils::LogRecord& record);

// The time stamp (UTC, whole seconds, "Z"), a blank and the body, then "\n".
std::string format_text_line(const utils::LogRecord& record);

// One JSON object and "\n": "time" (UTC with milliseconds), "level",
// "logger", "message", then each key=value pair of the message as a string
// member of its own (a key equal to one of those names, or to
// "error_chain", gets a leading "_"), then "error_chain": the record's error
// and each of its causes as {"type", "message"[, "code"]}, whether the text
// line would show them or not. Invalid UTF-8 is written as U+FFFD.
std::string format_json_line(const utils::LogRecord& record);

// The key=value pairs of a message "Phrase: key=value key=value": the pairs
// start after the first ": " that a key and "=" follow. A value runs to the
// blank before the next key and "="; a value in quoted form ('...' or "...")
// or in an error's printed form (Type('...')) runs to its closing quote; an
// unquoted value of the key "error" (an error's message) runs to the end.
std::vector<std::pair<std::string_view, std::string_view>> message_fields(std::string_view message);

// The syslog severity of a level: DEBUG 7, INFO 6, WARNING 4, ERROR 3,
// CRITICAL 2.
int syslog_severity(utils::LogLevel level) noexcept;

// `lines` ("\n"-ended lines) with "<severity>" before each line, as the
// journal reads priorities from a stream.
std::string with_journal_priority(std::string_view lines, utils::LogLevel level);

// While it lives, and only when standard error is the journal's stream, each
// line written to std::cerr starts with "<4>" when it starts with
// `warning_prefix`, else "<3>": the plain lines of --validate and
// --test-connections are errors and warnings too.
class JournalPrioritiesOnStderr {
 public:
  explicit JournalPrioritiesOnStderr(std::string warning_prefix);
  ~JournalPrioritiesOnStderr();
  JournalPrioritiesOnStderr(const JournalPrioritiesOnStderr&) = delete;
  JournalPrioritiesOnStderr& operator=(const JournalPrioritiesOnStderr&) = delete;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace qls::logging
