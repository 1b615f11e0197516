#include "siem/log_batch_sender.hpp"

#include <sys/utsname.h>

#include <cstring>
#include <stdexcept>

#include "utils/logger.hpp"

namespace qls::siem {

std::vector<std::string> LogBatchSender::render_log_batch(const LogBatch&) const {
  throw std::logic_error("This SIEM sender cannot show what it would send.");
}

std::string system_hostname() {
  // uname's node name has room for the longest name the kernel keeps (64
  // bytes and the NUL); gethostname with a buffer of HOST_NAME_MAX fails for
  // exactly that longest name.
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return std::string(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
}

std::string hostname_from(const HostnameProvider& provider) {
  return provider ? provider() : system_hostname();
}

void log_payloads_sent(std::string_view logger_name, const config::TargetConfig& target,
                       std::size_t payloads, std::size_t bytes) {
  utils::get_logger(logger_name)
      .info(
          "Sent SIEM log payloads to target: hostname={} port={} format={} envelope={} "
          "payloads={} bytes={}",
          target.hostname, target.port, config::to_text(target.format),
          config::to_text(target.envelope), payloads, bytes);
}

}  // namespace qls::siem
