/*
 * Implements the time source on the system's clocks, with waiting handed to pause(), and turns a
 * source's wall clock into local calendar fields.
 */
#include "utils/time_source.hpp"

#include <ctime>

#include "utils/pause.hpp"

namespace qls::utils {

namespace {

class RealTime final : public TimeSource {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    return pause(duration);
  }
};

}  // namespace

TimeSource& real_time() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race.
  static RealTime instance;
  return instance;
}

NaiveDateTime local_now(const TimeSource& time) {
  const std::time_t now = std::chrono::system_clock::to_time_t(time.system_now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // std::tm counts years from 1900 and months from 0. A leap second, tm_sec 60, is stored as 59.
  return NaiveDateTime::from_fields(
      tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
      static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
      static_cast<unsigned>(tm.tm_sec > 59 ? 59 : tm.tm_sec));
}

}  // namespace qls::utils
