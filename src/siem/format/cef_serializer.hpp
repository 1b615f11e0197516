// Turns a CefEvent into the text of one CEF message (version 1), header and
// extension, without envelope and without line end.
#pragma once

#include <string>
#include <string_view>

#include "siem/format/cef_event.hpp"
#include "siem/format/text_writer.hpp"

namespace qls::siem {

inline constexpr std::string_view CEF_VERSION = "1";
inline constexpr std::string_view DEFAULT_DEVICE_VENDOR = "Quvela";
inline constexpr std::string_view DEFAULT_DEVICE_PRODUCT = "Quvela Admin API";
inline constexpr std::string_view DEFAULT_DEVICE_VERSION = "-";
// What a NUL byte in a header or extension value becomes: U+FFFD, the
// replacement character, in UTF-8. CEF has no escape for NUL, and a receiver
// that meets one ends the message there.
inline constexpr std::string_view CEF_NUL_REPLACEMENT = "\xEF\xBF\xBD";

class CefSerializer {
 public:
  explicit CefSerializer(std::string device_vendor = std::string(DEFAULT_DEVICE_VENDOR),
                         std::string device_product = std::string(DEFAULT_DEVICE_PRODUCT),
                         std::string device_version = std::string(DEFAULT_DEVICE_VERSION));

  const std::string& device_vendor() const noexcept { return device_vendor_; }
  const std::string& device_product() const noexcept { return device_product_; }
  const std::string& device_version() const noexcept { return device_version_; }

  // "CEF:1|vendor|product|version|class id|name|severity|k=v k=v". Header
  // values escape \ | LF CR; extension values escape \ = LF CR; both replace
  // NUL with CEF_NUL_REPLACEMENT; keys are written as they are. Never throws
  // for a valid event.
  std::string serialize(const CefEvent& event) const;
  void serialize_to(std::string& out, const CefEvent& event) const;
  // "CEF:1|vendor|product|version|", escaped.
  const std::string& header_prefix() const noexcept { return header_prefix_; }

 private:
  std::string device_vendor_;
  std::string device_product_;
  std::string device_version_;
  std::string header_prefix_;  // "CEF:1|vendor|product|version|", escaped once
};

// The two escaping rules, exposed for tests.
void escape_cef_header_value(std::string& out, std::string_view value);
void escape_cef_extension_value(std::string& out, std::string_view value);
// The same through a writer (the CEF mapping writes lines this way).
void escape_cef_header_value(TextWriter& out, std::string_view value);
void escape_cef_extension_value(TextWriter& out, std::string_view value);
// The same for text known to hold no backslash, line end or NUL (a JSON
// string without escapes), which only '|' or '=' can change.
void escape_plain_cef_header_value(TextWriter& out, std::string_view value);
void escape_plain_cef_extension_value(TextWriter& out, std::string_view value);
// True when escape_cef_extension_value would change the text (NUL included).
bool needs_cef_extension_escape(std::string_view value) noexcept;

}  // namespace qls::siem
