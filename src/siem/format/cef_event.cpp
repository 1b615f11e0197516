/*
 * Takes over the given strings and extensions first and checks them in place, so a failed check
 * throws out of the constructor and no event with bad content ever exists.
 */
#include "siem/format/cef_event.hpp"

#include <stdexcept>

#include "siem/format/fast_trim.hpp"
#include "utils/text.hpp"

namespace qls::siem {

CefEvent::CefEvent(std::string event_class_id, std::string name, std::int64_t severity,
                   CefExtensions extensions)
    : event_class_id_(std::move(event_class_id)),
      name_(std::move(name)),
      severity_(0),
      extensions_(std::move(extensions)) {
  if (fast_is_blank(event_class_id_))
    throw std::invalid_argument("event_class_id must be a non-empty string.");
  if (fast_is_blank(name_)) throw std::invalid_argument("name must be a non-empty string.");
  if (severity < MIN_CEF_SEVERITY || severity > MAX_CEF_SEVERITY)
    throw std::invalid_argument("severity must be between 0 and 10.");
  // The range was checked on the 64-bit value, so narrowing cannot change it: 4294967301 is
  // refused above instead of wrapping to 5.
  severity_ = static_cast<int>(severity);
  for (const auto& [key, value] : extensions_)
    if (fast_is_blank(key))
      throw std::invalid_argument("extension key must be a non-empty string.");
}

}  // namespace qls::siem
