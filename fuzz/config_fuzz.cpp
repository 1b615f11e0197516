// Feeds arbitrary bytes to the configuration loader as the text of a
// configuration file. Refusals are expected; anything else (a crash, a hang,
// an unexpected kind of error) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "config/config_loader.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/yaml_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qls::config::Config config = qls::config::load_config_from_yaml_text(text, "config.yaml");
    if (config.sync_jobs.empty()) __builtin_trap();
  } catch (const qls::exceptions::ConfigException&) {
  } catch (const qls::utils::yaml::TextDecodeError&) {
  } catch (const std::invalid_argument&) {
    // A proxy or API-server URL that cannot be split at all.
  }
  return 0;
}
