// The lines of a batch as a stream target gets them: every record becomes one
// payload (JSON or CEF) in its envelope (bare, partial syslog or RFC 5424),
// framed as the target says. Pure text work: nothing here opens, reads or
// writes anything, so every protocol formats through it and the fuzzers and
// benchmarks call it alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/config.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/format/syslog_envelope.hpp"
#include "siem/log_batch.hpp"
#include "utils/json_value.hpp"

namespace qls::siem {

// How each message ends: a line feed after it, its length in bytes and a
// space before it (octet counting), or nothing (a protocol that frames
// messages itself, such as RELP).
enum class LineFraming { LINE_FEED, OCTET_COUNTING, NONE };

// The framing that a stream target's configured framing names.
LineFraming line_framing(config::TargetFraming framing) noexcept;

// The framed lines of a batch, one after another in one buffer.
struct FormattedBatch {
  std::string text;
  std::vector<std::size_t> line_ends;  // offset just past each framed line
  // Views of the lines, valid while `text` is neither changed nor moved.
  std::vector<std::string_view> lines() const;
};

// The room format_batch takes for the lines of a batch of `records` records
// read from `text_bytes` of page text, without the syslog header's host name
// (which it adds per record), with the lines' ends and the views a sender
// takes of them. What a batch's lines are counted as in the memory budget of
// pages on their way.
std::size_t lines_room(std::size_t text_bytes, std::size_t records) noexcept;

// The formatters that the configuration's values name. Throw
// exceptions::SiemDeliveryError "Unsupported SIEM target format: {format}."
// (or envelope) for a value outside the enumeration.
std::unique_ptr<PayloadFormatter> make_payload_formatter(config::TargetFormat format);
std::unique_ptr<EnvelopeFormatter> make_envelope_formatter(config::TargetEnvelope envelope);

class BatchFormatter {
 public:
  // The formatters of `format` and `envelope`; `hostname` goes into syslog
  // headers as it is (the envelope writes "-" for an empty one). Throws as
  // the two factories above do.
  BatchFormatter(config::TargetFormat format, config::TargetEnvelope envelope, LineFraming framing,
                 std::string hostname);
  BatchFormatter(std::unique_ptr<PayloadFormatter> payload_formatter,
                 std::unique_ptr<EnvelopeFormatter> envelope_formatter, LineFraming framing,
                 std::string hostname);

  // Every record in batch order, each framed. Throws
  // exceptions::SiemDeliveryError for the first record that cannot be formatted.
  FormattedBatch format_batch(const LogBatch& batch) const;
  // Appends the framed line of one record to `out`; throws as format_batch.
  void format_record(std::string& out, config::QuvelaEndpointTypeConfig endpoint_type,
                     const utils::json::Value& record) const;

  // Names the payloads in delivery messages ("JSON log payloads").
  std::string_view payload_description() const noexcept {
    return payload_formatter_->payload_description();
  }
  const PayloadFormatter& payload_formatter() const noexcept { return *payload_formatter_; }
  const std::string& hostname() const noexcept { return hostname_; }
  LineFraming framing() const noexcept { return framing_; }

 private:
  // The envelope fields shared by every record of a batch.
  EnvelopeMetadata batch_metadata(config::QuvelaEndpointTypeConfig endpoint_type) const;
  // Formats the payload into `payload` (working space), then appends the line
  // to `out`; sets the per-record fields of `metadata`. `tail` is the
  // envelope's header_tail(metadata).
  void append_line(std::string& out, std::string& payload, EnvelopeMetadata& metadata,
                   std::string_view tail, config::QuvelaEndpointTypeConfig endpoint_type,
                   const utils::json::RecordView& record) const;
  // The envelope around a payload already in `payload`, framed.
  void append_envelope(std::string& out, const std::string& payload,
                       const EnvelopeMetadata& metadata, std::string_view tail) const;
  // Frames the message that begins at `start` and runs to the end of `out`.
  void end_line(std::string& out, std::size_t start) const;

  std::unique_ptr<PayloadFormatter> payload_formatter_;
  std::unique_ptr<EnvelopeFormatter> envelope_formatter_;
  LineFraming framing_;
  std::string hostname_;
};

}  // namespace qls::siem
