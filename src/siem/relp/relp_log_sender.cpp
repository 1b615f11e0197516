#include "siem/relp/relp_log_sender.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <exception>
#include <stdexcept>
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
      formatter_(target.format, target.envelope, LineFraming::NONE,
                 hostname_from(hostname_provider)),
      session_{target.hostname, target.port, whole_seconds(connection_timeout_seconds),
               whole_seconds(session_timeout_seconds)} {
  if (target.protocol() != config::ServerProtocol::RELP)
    throw exceptions::SiemDeliveryError(
        fmt::format("Unsupported SIEM target protocol: {}.", config::to_text(target.protocol())));
  if (!(connection_timeout_seconds > 0))
    throw std::invalid_argument("connection_timeout_seconds must be greater than 0.");
  if (!(session_timeout_seconds > 0))
    throw std::invalid_argument("session_timeout_seconds must be greater than 0.");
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
    const auto formatted = formatter_.format_batch(batch);
    const std::vector<std::string_view> messages = formatted.lines();
    SessionResult result;
    result.bytes = formatted.text.size();
    result.messages = messages.size();
    if (messages.empty()) return result;
    try {
      send_relp_messages(session_, messages, stop);
    } catch (const RelpSessionError&) {
      throw exceptions::SiemDeliveryError(
          fmt::format("Failed to send {} to SIEM target {}:{}.", formatter_.payload_description(),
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
