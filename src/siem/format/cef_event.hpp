// The validated content of one CEF message: the per-record header values, the
// severity and the ordered extension fields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qls::siem {

inline constexpr int MIN_CEF_SEVERITY = 0;
inline constexpr int MAX_CEF_SEVERITY = 10;

// An integer too large for 64 bits, held as its normalised decimal digits
// (optional leading "-", no leading zeros).
struct CefBigInteger {
  std::string digits;
  bool operator==(const CefBigInteger&) const = default;
};

// An extension value: text or a signed integer.
using CefExtensionValue = std::variant<std::string, std::int64_t, CefBigInteger>;
using CefExtension = std::pair<std::string, CefExtensionValue>;
// Extension fields in output order; the builders add each key at most once.
using CefExtensions = std::vector<CefExtension>;

class CefEvent {
 public:
  // Validates in this order and throws std::invalid_argument with the first
  // failure: "event_class_id must be a non-empty string.", "name must be a
  // non-empty string." (blank after trimming counts as empty), "severity must
  // be between 0 and 10.", "extension key must be a non-empty string.".
  // Keeps its own copy of the extensions; nothing stored is trimmed.
  CefEvent(std::string event_class_id, std::string name, std::int64_t severity,
           CefExtensions extensions);

  const std::string& event_class_id() const noexcept { return event_class_id_; }
  const std::string& name() const noexcept { return name_; }
  int severity() const noexcept { return severity_; }
  const CefExtensions& extensions() const noexcept { return extensions_; }

 private:
  std::string event_class_id_;
  std::string name_;
  int severity_;
  CefExtensions extensions_;
};

}  // namespace qls::siem
