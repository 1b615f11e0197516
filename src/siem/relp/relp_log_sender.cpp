#include "siem/relp/relp_log_sender.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "utils/cancellation.hpp"
#include "utils/capture.hpp"
#include "utils/logger.hpp"
#include "utils/offload.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;

// The same target as TCP with line feeds: its lines, less the line feed, are
// the RELP messages.
config::TargetConfig line_twin(const config::TargetConfig& target) {
  return config::TargetConfig{target.hostname, target.port,     config::ServerProtocol::TCP,
                              target.format,   target.envelope, config::TargetFraming::LINE_FEED};
}

// librelp takes whole seconds; a fraction rounds up.
int whole_seconds(double seconds) {
  return static_cast<int>(std::min(std::ceil(seconds), 86400.0 * 365));
}

struct SessionResult {
  std::size_t messages = 0;
  std::size_t bytes = 0;
};

}  // namespace

RelpLogSender::RelpLogSender(const config::TargetConfig& target,
                             const HostnameProvider& hostname_provider,
                             double connection_timeout_seconds, double session_timeout_seconds)
    : target_(target),
      line_formatter_(create_log_sender(line_twin(target), {}, connection_timeout_seconds,
                                        hostname_provider, session_timeout_seconds)),
      session_{target.hostname, target.port, whole_seconds(connection_timeout_seconds),
               whole_seconds(session_timeout_seconds)},
      payload_description_(make_payload_formatter(target.format)->payload_description()) {
  if (target.protocol != config::ServerProtocol::RELP)
    throw exceptions::SiemDeliveryError(
        fmt::format("Unsupported SIEM target protocol: {}.", config::to_text(target.protocol)));
}

RelpLogSender::~RelpLogSender() { session_thread_.join(); }

template <class Session>
asio::awaitable<std::invoke_result_t<Session&, int*>> RelpLogSender::on_session_thread(
    Session session) {
  // Read by librelp on the session thread, set from this one; this frame
  // outlives the session (run_on waits for it). The lambdas capture by
  // reference only: GCC 12 destroys a co_await argument's temporary twice.
  int stop = 0;
  auto work = [&] { return session(&stop); };
  auto ask_to_stop = [&stop] { std::atomic_ref<int>(stop).store(1); };
  auto outcome =
      co_await utils::capture(utils::run_on(session_thread_.get_executor(), work, ask_to_stop));
  // A session given up on request is the cancellation, not a delivery failure.
  if (outcome.error && stop != 0) utils::throw_cancelled();
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

asio::awaitable<void> RelpLogSender::send_log_batch(const LogBatch& batch) {
  auto session = [&](int* stop) -> SessionResult {
    const auto formatted = line_formatter_->format_batch(batch);
    std::vector<std::string_view> messages = formatted.lines();
    SessionResult result;
    for (auto& message : messages) {
      message.remove_suffix(1);  // the line feed
      result.bytes += message.size();
    }
    result.messages = messages.size();
    if (messages.empty()) return result;
    try {
      send_relp_messages(session_, messages, stop);
    } catch (const RelpSessionError&) {
      throw exceptions::SiemDeliveryError(
          fmt::format("Failed to send {} to SIEM target {}:{}.", payload_description_,
                      target_.hostname, target_.port),
          std::current_exception());
    }
    return result;
  };
  const SessionResult result = co_await on_session_thread(session);
  if (result.messages == 0) co_return;
  sent_bytes_ += result.bytes;
  log_payloads_sent("siem.relp_log_sender", target_, result.messages, result.bytes);
}

asio::awaitable<void> RelpLogSender::probe() {
  auto session = [&](int* stop) -> bool {
    try {
      send_relp_messages(session_, {}, stop);
    } catch (const RelpSessionError&) {
      throw exceptions::SiemDeliveryError(
          fmt::format("Failed to connect to SIEM target {}:{}.", target_.hostname, target_.port),
          std::current_exception());
    }
    return true;
  };
  co_await on_session_thread(session);
}

}  // namespace qls::siem
