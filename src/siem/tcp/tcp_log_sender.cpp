/*
 * Builds a sender from a target's settings and delivers log batches through it. The factory
 * function settles protocol, framing, host name and connection factory once, and the sender reuses
 * them for every batch. Each send takes the formatted batch from ahead_, passes views of its lines
 * to transport_, and counts the bytes after the transport has returned.
 */
#include "siem/tcp/tcp_log_sender.hpp"

#include <string_view>
#include <vector>

#include "siem/tcp/tls_connection.hpp"

namespace qls::siem {

std::unique_ptr<TcpLogSender> create_log_sender(const config::TargetConfig& target,
                                                ConnectionFactory connection_factory,
                                                double connection_timeout_seconds,
                                                const HostnameProvider& hostname_provider,
                                                double write_stall_timeout_seconds,
                                                double close_timeout_seconds) {
  // Must come first: past this check a target without TLS settings is taken to have TCP ones, and
  // tcp is dereferenced below without a null test.
  ensure_tcp_target(target);
  const auto* tls = target.settings_of<config::TlsTargetSettings>();
  const auto* tcp = target.settings_of<config::TcpTargetSettings>();
  // A factory passed by the caller wins even for a TLS target, whose certificate files are then
  // not loaded here. Otherwise one settings object serves all connections, so a later batch can
  // resume an earlier TLS session.
  if (tls && !connection_factory)
    connection_factory = tls_connection_factory(std::make_shared<TlsClientSettings>(target));
  BatchFormatter formatter(target.format, target.envelope,
                           line_framing(tls ? tls->framing : tcp->framing),
                           hostname_from(hostname_provider));
  return std::make_unique<TcpLogSender>(target, std::move(formatter), std::move(connection_factory),
                                        connection_timeout_seconds, write_stall_timeout_seconds,
                                        close_timeout_seconds);
}

TcpLogSender::TcpLogSender(const config::TargetConfig& target, BatchFormatter formatter,
                           ConnectionFactory connection_factory, double connection_timeout_seconds,
                           double write_stall_timeout_seconds, double close_timeout_seconds)
    : target_(target),
      formatter_(std::move(formatter)),
      transport_(target, std::move(connection_factory), connection_timeout_seconds,
                 write_stall_timeout_seconds, close_timeout_seconds) {}

boost::asio::awaitable<void> TcpLogSender::send_log_batch(const LogBatch& batch) {
  // Held by this frame, unmoved, until the send has returned.
  const FormattedBatch formatted = co_await ahead_.take(batch);
  const std::vector<std::string_view> lines = formatted.lines();
  const auto result = co_await transport_.send_lines(std::span<const std::string_view>(lines),
                                                     formatter_.payload_description());
  // Reached only when send_lines did not throw, so a failed send adds nothing, even if some bytes
  // had gone out.
  sent_bytes_ += result.bytes_count;
  if (result.line_count == 0) co_return;
  log_payloads_sent("siem.tcp_log_sender", target_, result.line_count, result.bytes_count);
}

}  // namespace qls::siem
