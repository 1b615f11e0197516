// A calendar date and time to the second without a time zone, as the
// configuration's `from_datetime` and the log query's bounds hold it.
#pragma once

#include <chrono>
#include <compare>
#include <string>

namespace qls::utils {

class NaiveDateTime {
 public:
  NaiveDateTime() = default;
  // The fields as if they were UTC; no zone conversion is ever applied.
  explicit NaiveDateTime(std::chrono::sys_seconds fields) : fields_(fields) {}

  // Throws std::invalid_argument for a date that is not on the calendar or a
  // time outside 00:00:00..23:59:59.
  static NaiveDateTime from_fields(int year, unsigned month, unsigned day, unsigned hour,
                                   unsigned minute, unsigned second);

  // The machine's local wall clock now, to the second.
  static NaiveDateTime local_now();

  std::chrono::sys_seconds as_sys_seconds() const noexcept { return fields_; }

  // The instant these fields name in the machine's local time zone (as
  // mktime reads them).
  std::chrono::sys_seconds local_instant() const noexcept;

  // "YYYY-MM-DD HH:MM:SS".
  std::string to_string() const;

  auto operator<=>(const NaiveDateTime&) const = default;

 private:
  std::chrono::sys_seconds fields_{};
};

}  // namespace qls::utils
