/*
 * Writes a CefEvent as CEF text. The constructor renders the version and device fields once into
 * header_prefix_; serialize_to appends that prefix, the event's own header fields and then its
 * extensions to the caller's buffer, keeping what the buffer already holds. Header and extension
 * values differ in the character they must escape, '|' or '=', so both go through escape_value
 * with that character as its template argument.
 */
#include "siem/cef_serializer.hpp"

#include <charconv>

namespace qls::siem {
namespace {

// One pass: backslash first in the rules' order only matters for a multi-pass
// replace, and a single pass never re-escapes what it added.
template <char Special>
void escape_value(std::string& out, std::string_view value) {
  // start is the first byte not yet copied, so plain runs are appended whole. For a header value
  // "a|b" the loop copies "a" and adds the escaped bar, and the append after the loop copies "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const char* replacement = nullptr;
    switch (c) {
      case '\\': replacement = "\\\\"; break;
      case Special: replacement = Special == '|' ? "\\|" : "\\="; break;
      case '\n': replacement = "\\n"; break;
      case '\r': replacement = "\\r"; break;
      default: continue;
    }
    out.append(value, start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(value, start, value.size() - start);
}

struct ExtensionValueWriter {
  std::string& out;
  void operator()(const std::string& text) const { escape_cef_extension_value(out, text); }
  void operator()(std::int64_t number) const {
    // The longest 64-bit value, the minimum with its sign, takes 20 characters, so to_chars cannot
    // run out of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
  }
  void operator()(const CefBigInteger& number) const { out += number.digits; }
};

}  // namespace

void escape_cef_header_value(std::string& out, std::string_view value) {
  escape_value<'|'>(out, value);
}

void escape_cef_extension_value(std::string& out, std::string_view value) {
  escape_value<'='>(out, value);
}

CefSerializer::CefSerializer(std::string device_vendor, std::string device_product,
                             std::string device_version)
    : device_vendor_(std::move(device_vendor)),
      device_product_(std::move(device_product)),
      device_version_(std::move(device_version)) {
  header_prefix_ = "CEF:";
  header_prefix_ += CEF_VERSION;
  for (const auto* field : {&device_vendor_, &device_product_, &device_version_}) {
    header_prefix_ += '|';
    escape_cef_header_value(header_prefix_, *field);
  }
  header_prefix_ += '|';
}

void CefSerializer::serialize_to(std::string& out, const CefEvent& event) const {
  out += header_prefix_;
  escape_cef_header_value(out, event.event_class_id());
  out += '|';
  escape_cef_header_value(out, event.name());
  out += '|';
  // The single-character branch holds only for 0 to 9; the severity must lie between 0 and 10.
  if (event.severity() == 10) out += "10";
  else out += static_cast<char>('0' + event.severity());
  out += '|';
  bool first = true;
  for (const auto& [key, value] : event.extensions()) {
    if (!first) out += ' ';
    first = false;
    // Keys are written unescaped, so they must hold no space or '='.
    out += key;
    out += '=';
    std::visit(ExtensionValueWriter{out}, value);
  }
}

std::string CefSerializer::serialize(const CefEvent& event) const {
  std::string out;
  serialize_to(out, event);
  return out;
}

}  // namespace qls::siem
