#include "siem/format/batch_formatter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "exceptions/exceptions.hpp"
#include "siem/format/event_timestamp.hpp"

namespace qls::siem {

LineFraming line_framing(config::TargetFraming framing) noexcept {
  return framing == config::TargetFraming::LINE_FEED ? LineFraming::LINE_FEED
                                                     : LineFraming::OCTET_COUNTING;
}

std::vector<std::string_view> FormattedBatch::lines() const {
  std::vector<std::string_view> out;
  out.reserve(line_ends.size());
  std::size_t start = 0;
  for (const std::size_t end : line_ends) {
    out.emplace_back(text.data() + start, end - start);
    start = end;
  }
  return out;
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

BatchFormatter::BatchFormatter(config::TargetFormat format, config::TargetEnvelope envelope,
                               LineFraming framing, std::string hostname)
    : BatchFormatter(make_payload_formatter(format), make_envelope_formatter(envelope), framing,
                     std::move(hostname)) {}

BatchFormatter::BatchFormatter(std::unique_ptr<PayloadFormatter> payload_formatter,
                               std::unique_ptr<EnvelopeFormatter> envelope_formatter,
                               LineFraming framing, std::string hostname)
    : payload_formatter_(std::move(payload_formatter)),
      envelope_formatter_(std::move(envelope_formatter)),
      framing_(framing),
      hostname_(std::move(hostname)) {}

EnvelopeMetadata BatchFormatter::batch_metadata(
    config::QuvelaEndpointTypeConfig endpoint_type) const {
  return EnvelopeMetadata{
      .timestamp = std::nullopt,
      .hostname = hostname_,
      .msg_id = std::string(config::to_text(endpoint_type)),
  };
}

void BatchFormatter::append_line(std::string& out, std::string& payload, EnvelopeMetadata& metadata,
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
  if (envelope_formatter_->header_then_payload()) {
    // The header goes in first, once the payload formatter knows the
    // severity, and the payload is written after it in place.
    class Header final : public PayloadPrefix {
     public:
      Header(const EnvelopeFormatter& envelope, EnvelopeMetadata& metadata, std::string_view tail)
          : envelope_(envelope), metadata_(metadata), tail_(tail) {}
      void write(std::string& out, int syslog_severity,
                 const std::optional<EventTime>& event_time) override {
        metadata_.timestamp = event_time;
        metadata_.syslog_severity = syslog_severity;
        envelope_.append_header(out, metadata_, tail_);
      }

     private:
      const EnvelopeFormatter& envelope_;
      EnvelopeMetadata& metadata_;
      std::string_view tail_;
    } header(*envelope_formatter_, metadata, tail);
    const std::size_t start = out.size();
    try {
      payload_formatter_->append_prefixed(out, payload, endpoint_type, record, header);
    } catch (...) {
      out.resize(start);
      throw;
    }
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

void BatchFormatter::append_envelope(std::string& out, const std::string& payload,
                                     const EnvelopeMetadata& metadata,
                                     std::string_view tail) const {
  // Room for the longest header: PRI, version, TIMESTAMP, separators and the
  // fixed fields, so that the buffer grows at most once per line.
  out.reserve(out.size() + payload.size() + 64 + metadata.hostname.size() +
              metadata.app_name.size() + (metadata.msg_id ? metadata.msg_id->size() : 0));
  const std::size_t start = out.size();
  envelope_formatter_->format_to(out, payload, metadata, tail);
  end_line(out, start);
}

void BatchFormatter::end_line(std::string& out, std::size_t start) const {
  switch (framing_) {
    case LineFraming::LINE_FEED:
      out += '\n';
      return;
    case LineFraming::NONE:
      return;
    case LineFraming::OCTET_COUNTING:
      break;
  }
  // Octet counting: "MSG-LEN SP MSG", the length known once the message is
  // formatted, so the prefix goes in front of it afterwards.
  char prefix[24];
  const auto end = std::to_chars(prefix, prefix + sizeof prefix - 1, out.size() - start).ptr;
  *end = ' ';
  out.insert(start, prefix, static_cast<std::size_t>(end + 1 - prefix));
}

void BatchFormatter::format_record(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                                   const utils::json::Value& record) const {
  std::string payload;
  auto metadata = batch_metadata(endpoint_type);
  const auto document = payload_formatter_->record_document(record);
  append_line(out, payload, metadata, envelope_formatter_->header_tail(metadata), endpoint_type,
              {document.root(), {}});
}

namespace {

// The room of the lines' text: payloads at most about half as long again as
// the record text, the envelope (with `hostname_bytes` of host name) and the
// line end on top.
std::size_t text_room(std::size_t text_bytes, std::size_t records,
                      std::size_t hostname_bytes) noexcept {
  return text_bytes + text_bytes / 2 + records * (96 + hostname_bytes);
}

}  // namespace

std::size_t lines_room(std::size_t text_bytes, std::size_t records) noexcept {
  // Each line's end, and the view of it that a sender takes.
  return text_room(text_bytes, records, 0) +
         records * (sizeof(std::size_t) + sizeof(std::string_view));
}

FormattedBatch BatchFormatter::format_batch(const LogBatch& batch) const {
  FormattedBatch formatted;
  formatted.line_ends.reserve(batch.records_count());
  // One allocation for the lines in the common case (records from a page
  // text), rather than a chain of copies as the buffer doubles.
  if (const auto text_bytes = batch.page_text_bytes())
    formatted.text.reserve(text_room(text_bytes, batch.records_count(), hostname_.size()));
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

}  // namespace qls::siem
