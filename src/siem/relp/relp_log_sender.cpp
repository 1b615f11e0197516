/*
 * Sends formatted log batches as RELP commands and turns session failures into delivery errors. A
 * send takes its lines from the format-ahead step, reuses the kept session or opens one, and
 * counts bytes only after the session's send returns. Rendering and probing leave that kept
 * session alone: one builds frames in memory, the other opens a session of its own.
 */
#include "siem/relp/relp_log_sender.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "utils/capture.hpp"

namespace qls::siem {

namespace asio = boost::asio;

RelpLogSender::RelpLogSender(const config::TargetConfig& target,
                             const HostnameProvider& hostname_provider,
                             double connection_timeout_seconds, double session_timeout_seconds)
    : target_(target),
      formatter_(target.format, target.envelope, LineFraming::NONE,
                 hostname_from(hostname_provider)),
      session_settings_{target.hostname, target.port, connection_timeout_seconds,
                        session_timeout_seconds} {
  if (target.protocol() != config::ServerProtocol::RELP)
    throw exceptions::SiemDeliveryError(
        fmt::format("Unsupported SIEM target protocol: {}.", config::to_text(target.protocol())));
  // Written as a negated comparison so that NaN is rejected along with zero and negative values.
  if (!(connection_timeout_seconds > 0))
    throw std::invalid_argument("connection_timeout_seconds must be greater than 0.");
  if (!(session_timeout_seconds > 0))
    throw std::invalid_argument("session_timeout_seconds must be greater than 0.");
}

RelpLogSender::~RelpLogSender() = default;

asio::awaitable<void> RelpLogSender::send_log_batch(const LogBatch& batch) {
  // Held by this frame, unmoved, until the send has returned.
  const FormattedBatch formatted = co_await ahead_.take(batch);
  const std::vector<std::string_view> messages = formatted.lines();
  if (messages.empty()) co_return;
  // A kept session on which the receiver has since closed, reset or sent its
  // close notice is given up before anything is written to it.
  if (session_ && !session_->is_quiet()) session_.reset();
  auto deliver = [&]() -> asio::awaitable<void> {
    if (!session_) session_ = co_await RelpSession::open(session_settings_);
    co_await session_->send(messages);
  };
  const std::exception_ptr failure = co_await utils::capture(deliver());
  if (failure) {
    // Dropped for every kind of failure, cancellation included: answers still outstanding on the
    // old connection would not match the next batch's transaction numbers.
    session_.reset();
    try {
      // Only a RelpSessionError is wrapped below; anything else leaves with its own type.
      std::rethrow_exception(failure);
    } catch (const RelpSessionError&) {
      throw exceptions::SiemDeliveryError(
          fmt::format("Failed to send {} to SIEM target {}:{}.", formatter_.payload_description(),
                      target_.hostname, target_.port),
          std::current_exception());
    }
  }
  // A batch that fails midway adds nothing, even if some of its messages were answered.
  sent_bytes_ += formatted.text.size();
  log_payloads_sent("siem.relp_log_sender", target_, messages.size(), formatted.text.size());
}

std::vector<std::string> RelpLogSender::render_log_batch(const LogBatch& batch) const {
  const FormattedBatch formatted = formatter_.format_batch(batch);
  std::string frames;
  // Messages "ab" and "c" give "2 syslog 2 ab\n3 syslog 1 c\n"; a kept session would go on from
  // its last number instead.
  std::uint32_t txnr = 2;
  for (const std::string_view message : formatted.lines())
    append_syslog_frame(frames, txnr++, message);
  // One string holds all frames, so an empty batch gives one empty string.
  return {std::move(frames)};
}

asio::awaitable<void> RelpLogSender::probe() {
  auto check = [&]() -> asio::awaitable<void> {
    auto session = co_await RelpSession::open(session_settings_);
    // A failure while closing also fails the probe, with the same "Failed to connect" message.
    co_await session->close();
  };
  const std::exception_ptr failure = co_await utils::capture(check());
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const RelpSessionError&) {
    throw exceptions::SiemDeliveryError(
        fmt::format("Failed to connect to SIEM target {}:{}.", target_.hostname, target_.port),
        std::current_exception());
  }
}

}  // namespace qls::siem
