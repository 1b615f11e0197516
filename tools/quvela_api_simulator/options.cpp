/*
 * Builds the simulator's Options from defaults, two environment variables and the arguments, where
 * a later source replaces an earlier one. Arguments are read left to right and each value is
 * checked as it is met. What depends on the whole command line, the required TLS files and the
 * record count of each type, is settled after the loop.
 */
#include "options.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace qls::simulator {
namespace {

constexpr const char* DEFAULT_SYSTEM_TOKEN = "test-system-token";
constexpr const char* DEFAULT_SECRET_KEY = "test-secret-key";

template <typename T>
T number(const std::string& option, const std::string& text, T low, T high) {
  // from_chars accepts no leading blank or plus sign and stops at the first foreign character, so
  // the end pointer is compared too: "80x" parses as 80 but is refused. For an unsigned short,
  // "65536" already fails with an error code.
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < low || value > high)
    throw UsageError(option + " needs a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  return value;
}

// First line of a file, without its line break.
std::string read_secret_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here because getline extracts nothing, while a file that starts with a
  // blank line gives an empty credential.
  if (!in || !std::getline(in, line))
    throw std::runtime_error("cannot read credential file " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

Micros thirty_days_ago_midnight() {
  constexpr Micros day = 86400 * MICROS_PER_SECOND;
  // Integer division drops the time of day: at noon of day 20000 since 1970 the result is the
  // start of day 19970, in UTC.
  return (now_micros() / day - 30) * day;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options o;
  o.credentials = {env_or("QLS_SIM_SYSTEM_TOKEN", DEFAULT_SYSTEM_TOKEN),
                   env_or("QLS_SIM_SECRET_KEY", DEFAULT_SECRET_KEY)};
  o.data.base_time = thirty_days_ago_midnight();
  std::optional<std::uint64_t> all_records;
  std::array<std::optional<std::uint64_t>, 4> type_records;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves the loop's own index past the value, so it must be called once per option. The next
    // argument is taken as it is, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--cert")
      o.cert_file = value();
    else if (arg == "--key")
      o.key_file = value();
    else if (arg == "--port")
      o.port = number<unsigned short>(arg, value(), 0, 65535);
    else if (arg == "--port-file")
      o.port_file = value();
    else if (arg == "--listen-address")
      o.listen_address = value();
    else if (arg == "--control-port")
      o.control_port = number<unsigned short>(arg, value(), 0, 65535);
    else if (arg == "--control-port-file")
      o.control_port_file = value();
    else if (arg == "--system-token-file")
      o.credentials.system_token = read_secret_file(value());
    else if (arg == "--secret-key-file")
      o.credentials.secret_key = read_secret_file(value());
    else if (arg == "--records")
      all_records = number<std::uint64_t>(arg, value(), 0, 100'000'000);
    else if (arg.starts_with("--records-") && endpoint_from_name(arg.substr(10)))
      type_records[index_of(*endpoint_from_name(arg.substr(10)))] =
          number<std::uint64_t>(arg, value(), 0, 100'000'000);
    else if (arg == "--data-file") {
      const std::string spec = value();
      const auto eq = spec.find('=');
      const auto type =
          eq == std::string::npos ? std::nullopt : endpoint_from_name(spec.substr(0, eq));
      // The split is at the first '=', so a file name may contain more of them. "audit=" is
      // refused, as its '=' at index 5 is the last of 6 characters.
      if (!type || eq + 1 == spec.size()) throw UsageError("--data-file needs TYPE=FILE");
      o.data.data_files.emplace_back(*type, spec.substr(eq + 1));
    } else if (arg == "--base-time") {
      const std::string text = value();
      const auto t = parse_query_datetime(text);
      if (!t) throw UsageError("--base-time needs \"YYYY-MM-DD HH:MM:SS\"");
      o.data.base_time = *t;
    } else if (arg == "--step-ms") {
      o.data.step = number<Micros>(arg, value(), 0, 86'400'000) * 1000;
    } else if (arg == "--max-clock-skew") {
      o.max_clock_skew = number<Micros>(arg, value(), 0, 100'000'000) * MICROS_PER_SECOND;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.cert_file.empty() || o.key_file.empty()) throw UsageError("--cert and --key are required");
  // A type's own count beats the general one in whatever order they were given: "--records-audit
  // 20 --records 500" yields 20 audit records and 500 of each other type. With neither, the count
  // is 0.
  for (EndpointType t : ALL_ENDPOINT_TYPES)
    o.data.generated[index_of(t)] = type_records[index_of(t)].value_or(all_records.value_or(0));
  return o;
}

}  // namespace qls::simulator
