/*
 * Turns a log record into a text or JSON line and puts the journal's priority before lines. The
 * text path builds the body, then sets the time stamp before it. The JSON path writes the fixed
 * members, scans the message with message_fields and repeats each pair as a member, then adds the
 * error chain; record text passes through append_json_string on the way. JournalPrioritiesOnStderr
 * works apart from records: it places its own buffer under std::cerr, which gathers characters
 * into a line and hands prefix and line to the former buffer.
 */
#include "log_lines.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <iostream>

#include "exceptions/exceptions.hpp"
#include "utils/journal_stream.hpp"
#include "utils/json_value.hpp"
#include "utils/text.hpp"

namespace qls::logging {

namespace {

using Clock = std::chrono::system_clock;

bool is_key_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_key_char(char c) noexcept {
  return is_key_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '[' || c == ']';
}

// The length of the key that starts at `pos` and is followed by "=", or 0.
std::size_t key_length_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size() || !is_key_start(text[pos])) return 0;
  std::size_t end = pos + 1;
  while (end < text.size() && is_key_char(text[end])) ++end;
  // "job_id=7" gives 6, while "job_id 7" gives 0 because no "=" ends the run of key characters.
  return end < text.size() && text[end] == '=' ? end - pos : 0;
}

// The end of the quoted text whose opening quote is at `pos` (just past the
// closing quote), or npos when it is not closed.
std::size_t quoted_end(std::string_view text, std::size_t pos) noexcept {
  const char quote = text[pos];
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    // A backslash skips the character after it, so an escaped quote does not close the text.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == quote)
      return i + 1;
  }
  return std::string_view::npos;
}

// The end of a quoted value or an error's printed form that starts at
// `pos`, when it ends at a blank or the message's end; npos otherwise.
std::size_t enclosed_value_end(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return std::string_view::npos;
  std::size_t end = std::string_view::npos;
  if (text[pos] == '\'' || text[pos] == '"') {
    end = quoted_end(text, pos);
  } else if (is_key_start(text[pos])) {
    std::size_t open = pos + 1;
    while (open < text.size() &&
           (is_key_start(text[open]) || (text[open] >= '0' && text[open] <= '9')))
      ++open;
    // An error's printed form needs the quote right after "(" and the ")" right after the closing
    // quote; anything else is treated as an unquoted value.
    if (open + 1 < text.size() && text[open] == '(' &&
        (text[open + 1] == '\'' || text[open + 1] == '"')) {
      const std::size_t close = quoted_end(text, open + 1);
      if (close != std::string_view::npos && close < text.size() && text[close] == ')')
        end = close + 1;
    }
  }
  // A quoted part that runs straight into more text, as in 'a'b, is not the whole value, so the
  // caller must look for the next key instead.
  if (end == std::string_view::npos || (end < text.size() && text[end] != ' '))
    return std::string_view::npos;
  return end;
}

void append_json_string(std::string& out, std::string_view text) {
  if (utils::is_valid_utf8(text)) {
    utils::json::write_string(out, text);
    return;
  }
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = utils::next_code_point(text, pos);
    // A surrogate has no valid UTF-8 encoding, so writing it back unchanged would leave the JSON
    // text invalid.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    utils::append_utf8(clean, cp);
  }
  utils::json::write_string(out, clean);
}

void append_member(std::string& out, std::string_view name, std::string_view value) {
  // The comma comes first, so the object must already hold a member when this is called.
  out += ',';
  append_json_string(out, name);
  out += ':';
  append_json_string(out, value);
}

constexpr std::array<std::string_view, 5> FIXED_MEMBERS = {"time", "level", "logger", "message",
                                                           "error_chain"};

bool is_fixed_member(std::string_view name) noexcept {
  for (const auto fixed : FIXED_MEMBERS)
    if (name == fixed) return true;
  return false;
}

std::string utc_stamp(Clock::time_point time, bool with_milliseconds) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  if (!with_milliseconds) return fmt::format("{}Z", stamp);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  return fmt::format("{}.{:03}Z", stamp, millis);
}

}  // namespace

std::string format_text_body(const utils::LogRecord& record) {
  std::string body = fmt::format("{:<8} {} {}", utils::log_level_name(record.level),
                                 record.logger_name, record.message);
  if (record.details) {
    // Trailing line feeds are dropped so that format_text_line's own one ends the record without a
    // blank line.
    std::string details = exceptions::error_details(record.details);
    while (!details.empty() && details.back() == '\n') details.pop_back();
    body += '\n';
    body += details;
  }
  return body;
}

std::string format_text_line(const utils::LogRecord& record) {
  return fmt::format("{} {}\n", utc_stamp(record.time, false), format_text_body(record));
}

std::vector<std::pair<std::string_view, std::string_view>> message_fields(
    std::string_view message) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::size_t pos = std::string_view::npos;
  // A ": " inside the phrase itself is passed over until one is directly followed by a key and
  // "=". If none is, pos stays npos, the loop below does not run and the result is empty.
  for (std::size_t colon = message.find(": "); colon != std::string_view::npos;
       colon = message.find(": ", colon + 1)) {
    if (key_length_at(message, colon + 2)) {
      pos = colon + 2;
      break;
    }
  }
  // For "Batch sent: job=a b count=3" the pairs are job with "a b" and count with "3": the blank
  // after "a" does not end the value, since "b" has no "=" behind it. The views point into the
  // message and are valid only as long as its text.
  while (pos < message.size()) {
    const std::size_t key_length = key_length_at(message, pos);
    // Text after an enclosed value that is no key ends the scan, and the pairs found so far are
    // kept.
    if (!key_length) break;
    const std::string_view key = message.substr(pos, key_length);
    const std::size_t value_start = pos + key_length + 1;
    std::size_t value_end = enclosed_value_end(message, value_start);
    if (value_end == std::string_view::npos) {
      // An error's message may itself hold something like "code=5", which must not be split off as
      // a pair.
      if (key == "error") {
        value_end = message.size();
      } else {
        value_end = message.size();
        for (std::size_t blank = message.find(' ', value_start); blank != std::string_view::npos;
             blank = message.find(' ', blank + 1)) {
          if (key_length_at(message, blank + 1)) {
            value_end = blank;
            break;
          }
        }
      }
    }
    fields.emplace_back(key, message.substr(value_start, value_end - value_start));
    // Steps over the blank; after a value that reaches the message's end, pos lies past the size
    // and the loop stops.
    pos = value_end + 1;
  }
  return fields;
}

std::string format_json_line(const utils::LogRecord& record) {
  std::string out = "{\"time\":";
  append_json_string(out, utc_stamp(record.time, true));
  append_member(out, "level", utils::log_level_name(record.level));
  append_member(out, "logger", record.logger_name);
  append_member(out, "message", record.message);
  for (const auto& [key, value] : message_fields(record.message)) {
    // A message with "level=3" yields "_level", so it cannot repeat the record's own "level"
    // member.
    if (is_fixed_member(key))
      append_member(out, fmt::format("_{}", key), value);
    else
      append_member(out, key, value);
  }
  // When both are set, error wins and details is not written.
  const std::exception_ptr& error = record.error ? record.error : record.details;
  if (error) {
    out += ",\"error_chain\":[";
    bool first = true;
    for (const auto& link : exceptions::error_chain(error)) {
      out += first ? "{\"type\":" : ",{\"type\":";
      first = false;
      append_json_string(out, link.type);
      append_member(out, "message", link.message);
      if (!link.code.empty()) append_member(out, "code", link.code);
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

int syslog_severity(utils::LogLevel level) noexcept {
  switch (level) {
    case utils::LogLevel::DEBUG:
      return 7;
    case utils::LogLevel::INFO:
      return 6;
    case utils::LogLevel::WARNING:
      return 4;
    case utils::LogLevel::ERROR:
      return 3;
    case utils::LogLevel::CRITICAL:
      return 2;
  }
  // Reached only by a value outside the enumerators, which then counts as INFO.
  return 6;
}

std::string with_journal_priority(std::string_view lines, utils::LogLevel level) {
  const std::string prefix = fmt::format("<{}>", syslog_severity(level));
  std::string out;
  out.reserve(lines.size() + prefix.size() * 2);
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = lines.find('\n', start);
    // The line feed stays with its line, and a last line without one still gets a prefix: "a\nb"
    // at ERROR becomes "<3>a\n<3>b".
    end = end == std::string_view::npos ? lines.size() : end + 1;
    out += prefix;
    out.append(lines.substr(start, end - start));
    start = end;
  }
  return out;
}

class JournalPrioritiesOnStderr::Buffer final : public std::streambuf {
 public:
  Buffer(std::streambuf* target, std::string warning_prefix)
      : target_(target), warning_prefix_(std::move(warning_prefix)) {}
  // Sends on an unfinished last line, so the target buffer must outlive this one.
  ~Buffer() override { flush_line(); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    // No put area is ever set, so each character written to the stream arrives here and line_ is
    // the only storage.
    line_ += traits_type::to_char_type(c);
    if (c == '\n') flush_line();
    return c;
  }
  // std::cerr syncs after every insertion: only whole lines go on, and the
  // rest of a line when the buffer ends.
  int sync() override { return target_->pubsync(); }

 private:
  void flush_line() {
    if (line_.empty()) return;
    // The choice needs the start of the line, which is why nothing is passed on before the line is
    // complete.
    const std::string_view prefix = line_.starts_with(warning_prefix_) ? "<4>" : "<3>";
    target_->sputn(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    target_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    line_.clear();
  }

  std::streambuf* target_;
  std::string warning_prefix_;
  std::string line_;
};

JournalPrioritiesOnStderr::JournalPrioritiesOnStderr(std::string warning_prefix) {
  // buffer_ stays null here, which tells the destructor that std::cerr was left alone.
  if (!utils::is_journal_stream(STDERR_FILENO)) return;
  buffer_ = std::make_unique<Buffer>(std::cerr.rdbuf(), std::move(warning_prefix));
  previous_ = std::cerr.rdbuf(buffer_.get());
}

JournalPrioritiesOnStderr::~JournalPrioritiesOnStderr() {
  if (!buffer_) return;
  buffer_->pubsync();
  // std::cerr must get its former buffer back before buffer_ is destroyed, or it would point at a
  // dead object. The member's destructor then writes any unfinished line straight to that former
  // buffer.
  std::cerr.rdbuf(previous_);
}

}  // namespace qls::logging
