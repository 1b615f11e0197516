#include "siem/tcp/tcp_log_sender.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstring>

#include "exceptions/exceptions.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/tcp/tls_connection.hpp"
#include "utils/logger.hpp"
#include "utils/offload.hpp"

namespace qls::siem {

std::string system_hostname() {
  // uname's node name has room for the longest name the kernel keeps (64
  // bytes and the NUL); gethostname with a buffer of HOST_NAME_MAX fails for
  // exactly that longest name.
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return std::string(names.nodename, ::strnlen(names.nodename, sizeof names.nodename));
}

std::unique_ptr<PayloadFormatter> make_payload_formatter(config::TargetFormat format) {
  switch (format) {
    case config::TargetFormat::JSON:
      return std::make_unique<JsonPayloadFormatter>();
    case config::TargetFormat::CEF:
      return std::make_unique<CefPayloadFormatter>();
  }
  throw exceptions::SiemDeliveryError(
      fmt::format("Unsupported SIEM target format: {}.", config::to_text(format)));
}

std::unique_ptr<EnvelopeFormatter> make_envelope_formatter(config::TargetEnvelope envelope) {
  switch (envelope) {
    case config::TargetEnvelope::BARE:
      return std::make_unique<BareEnvelopeFormatter>();
    case config::TargetEnvelope::PARTIAL_SYSLOG:
      return std::make_unique<PartialSyslogEnvelopeFormatter>();
    case config::TargetEnvelope::RFC5424:
      return std::make_unique<Rfc5424EnvelopeFormatter>();
  }
  throw exceptions::SiemDeliveryError(
      fmt::format("Unsupported SIEM target envelope: {}.", config::to_text(envelope)));
}

std::unique_ptr<TcpLogSender> create_log_sender(const config::TargetConfig& target,
                                                ConnectionFactory connection_factory,
                                                double connection_timeout_seconds,
                                                const HostnameProvider& hostname_provider,
                                                double write_stall_timeout_seconds,
                                                double close_timeout_seconds) {
  ensure_tcp_target(target);
  if (target.protocol == config::ServerProtocol::TLS && !connection_factory)
    connection_factory = tls_connection_factory(std::make_shared<TlsClientSettings>(target));
  auto payload_formatter = make_payload_formatter(target.format);
  auto envelope_formatter = make_envelope_formatter(target.envelope);
  return std::make_unique<TcpLogSender>(
      target, std::move(payload_formatter), std::move(envelope_formatter),
      std::move(connection_factory), connection_timeout_seconds, hostname_provider,
      write_stall_timeout_seconds, close_timeout_seconds);
}

TcpLogSender::TcpLogSender(const config::TargetConfig& target,
                           std::unique_ptr<PayloadFormatter> payload_formatter,
                           std::unique_ptr<EnvelopeFormatter> envelope_formatter,
                           ConnectionFactory connection_factory, double connection_timeout_seconds,
                           const HostnameProvider& hostname_provider,
                           double write_stall_timeout_seconds, double close_timeout_seconds)
    : target_(target),
      payload_formatter_(std::move(payload_formatter)),
      envelope_formatter_(std::move(envelope_formatter)),
      hostname_(hostname_provider ? hostname_provider() : system_hostname()),
      transport_(target, std::move(connection_factory), connection_timeout_seconds,
                 write_stall_timeout_seconds, close_timeout_seconds) {}

EnvelopeMetadata TcpLogSender::batch_metadata(
    config::QuvelaEndpointTypeConfig endpoint_type) const {
  return EnvelopeMetadata{
      .timestamp = std::nullopt,
      .hostname = hostname_,
      .msg_id = std::string(config::to_text(endpoint_type)),
  };
}

void TcpLogSender::append_line(std::string& out, std::string& payload, EnvelopeMetadata& metadata,
                               std::string_view tail,
                               config::QuvelaEndpointTypeConfig endpoint_type,
                               const utils::json::RecordView& record) const {
  if (!envelope_formatter_->reads_metadata()) {
    // The line is the payload alone: written in place, with neither the
    // severity nor (unless the payload shows it) the event time worked out.
    const std::optional<EventTime> event_time = payload_formatter_->reads_event_time()
                                                    ? extract_event_timestamp(record.value)
                                                    : std::nullopt;
    const std::size_t start = out.size();
    payload_formatter_->append_text(out, endpoint_type, record, event_time);
    end_line(out, start);
    return;
  }
  // The event time feeds both the envelope's TIMESTAMP and CEF's rt.
  metadata.timestamp = extract_event_timestamp(record.value);
  payload.clear();
  metadata.syslog_severity =
      payload_formatter_->append_payload(payload, endpoint_type, record, metadata.timestamp);
  append_envelope(out, payload, metadata, tail);
}

void TcpLogSender::append_envelope(std::string& out, const std::string& payload,
                                   const EnvelopeMetadata& metadata, std::string_view tail) const {
  // Room for the longest header: PRI, version, TIMESTAMP, separators and the
  // fixed fields, so that the buffer grows at most once per line.
  out.reserve(out.size() + payload.size() + 64 + metadata.hostname.size() +
              metadata.app_name.size() + (metadata.msg_id ? metadata.msg_id->size() : 0));
  const std::size_t start = out.size();
  envelope_formatter_->format_to(out, payload, metadata, tail);
  end_line(out, start);
}

void TcpLogSender::end_line(std::string& out, std::size_t start) const {
  if (target_.framing == config::TargetFraming::LINE_FEED) {
    out += '\n';
    return;
  }
  // Octet counting: "MSG-LEN SP MSG", the length known once the message is
  // formatted, so the prefix goes in front of it afterwards.
  char prefix[24];
  const auto end = std::to_chars(prefix, prefix + sizeof prefix - 1, out.size() - start).ptr;
  *end = ' ';
  out.insert(start, prefix, static_cast<std::size_t>(end + 1 - prefix));
}

void TcpLogSender::format_record(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                                 const utils::json::Value& record) const {
  std::string payload;
  auto metadata = batch_metadata(endpoint_type);
  const auto document = payload_formatter_->record_document(record);
  append_line(out, payload, metadata, envelope_formatter_->header_tail(metadata), endpoint_type,
              {document.root(), {}});
}

std::vector<std::string_view> TcpLogSender::FormattedBatch::lines() const {
  std::vector<std::string_view> out;
  out.reserve(line_ends.size());
  std::size_t start = 0;
  for (const std::size_t end : line_ends) {
    out.emplace_back(text.data() + start, end - start);
    start = end;
  }
  return out;
}

TcpLogSender::FormattedBatch TcpLogSender::format_batch(const LogBatch& batch) const {
  FormattedBatch formatted;
  formatted.line_ends.reserve(batch.records_count());
  // One allocation for the lines in the common case (records from a page
  // text), rather than a chain of copies as the buffer doubles: payloads are
  // at most about half as long again as the record text, the envelope and
  // line end come on top.
  if (const auto text_bytes = batch.page_text_bytes())
    formatted.text.reserve(text_bytes + text_bytes / 2 +
                           batch.records_count() * (96 + hostname_.size()));
  std::string payload;
  auto metadata = batch_metadata(batch.endpoint_type());
  const std::string tail = envelope_formatter_->header_tail(metadata);
  try {
    batch.for_each_record([&](const utils::json::RecordView& record) {
      append_line(formatted.text, payload, metadata, tail, batch.endpoint_type(), record);
      formatted.line_ends.push_back(formatted.text.size());
    });
  } catch (const utils::json::JsonWriteError&) {
    // A record held as a Value whose text is not UTF-8 cannot be read in place.
    throw exceptions::SiemDeliveryError(std::string(payload_formatter_->refusal_message()),
                                        std::current_exception());
  }
  return formatted;
}

boost::asio::awaitable<void> TcpLogSender::prepare_log_batch(const LogBatch& batch) {
  prepared_.reset();
  auto work = [&] {
    Prepared prepared{batch, {}, nullptr};
    try {
      prepared.formatted = format_batch(batch);
    } catch (...) {
      prepared.error = std::current_exception();
    }
    return prepared;
  };
  // (GCC 12 mishandles a co_await inside a conditional expression: the
  // result's temporary is destroyed twice. Plain statements here.)
  if (format_executor_)
    prepared_.emplace(co_await utils::run_on(format_executor_, work));
  else
    prepared_.emplace(work());
}

boost::asio::awaitable<void> TcpLogSender::send_log_batch(const LogBatch& batch) {
  ensure_tcp_target(target_);
  // Held by this frame, unmoved, until the send has returned.
  FormattedBatch formatted;
  if (prepared_ && prepared_->batch.is_same_batch(batch)) {
    Prepared prepared = std::move(*prepared_);
    prepared_.reset();
    if (prepared.error) std::rethrow_exception(prepared.error);
    formatted = std::move(prepared.formatted);
  } else {
    prepared_.reset();
    if (format_executor_)
      formatted = co_await utils::run_on(format_executor_, [&] { return format_batch(batch); });
    else
      formatted = format_batch(batch);
  }
  const std::vector<std::string_view> lines = formatted.lines();
  const auto result = co_await transport_.send_lines(std::span<const std::string_view>(lines),
                                                     payload_formatter_->payload_description());
  sent_bytes_ += result.bytes_count;
  if (result.line_count == 0) co_return;
  log_payloads_sent("siem.tcp_log_sender", target_, result.line_count, result.bytes_count);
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
