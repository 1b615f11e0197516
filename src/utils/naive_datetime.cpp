#include "utils/naive_datetime.hpp"

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

#include "utils/time_source.hpp"

namespace qls::utils {

using namespace std::chrono;

NaiveDateTime NaiveDateTime::from_fields(int year, unsigned month, unsigned day, unsigned hour,
                                         unsigned minute, unsigned second) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                           std::chrono::day{day}};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 throws.
  if (year < 1 || year > 9999 || !ymd.ok())
    throw std::invalid_argument("day is out of range for month");
  if (hour > 23 || minute > 59 || second > 59) throw std::invalid_argument("time is out of range");
  return NaiveDateTime(sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second});
}

NaiveDateTime NaiveDateTime::local_now() { return utils::local_now(real_time()); }

sys_seconds NaiveDateTime::local_instant() const noexcept {
  const auto days = floor<std::chrono::days>(fields_);
  const year_month_day ymd{days};
  const hh_mm_ss hms{fields_ - days};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;
  return sys_seconds(seconds(std::mktime(&tm)));
}

std::string NaiveDateTime::to_string() const {
  // floor rounds towards the past, so one second before 1970 prints as 1969-12-31 23:59:59.
  const auto days = floor<std::chrono::days>(fields_);
  const year_month_day ymd{days};
  const hh_mm_ss hms{fields_ - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace qls::utils
