// What an HTTP target's requests carry, one unit per record in batch order:
// a Splunk HEC event object, an Elasticsearch bulk item (its create line and
// its document line), or the record's line as a stream target gets it
// (ndjson). Pure text work, like siem/format/: the sender cuts the units into
// requests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/config.hpp"
#include "siem/format/batch_formatter.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/format/payload_formatter.hpp"
#include "siem/log_batch.hpp"

namespace qls::siem {

// The Elasticsearch document id of a record: the first 32 lower-case hex
// digits of SHA-256 over the endpoint type, a line feed and the record's JSON
// payload, so that the same record always has the same id.
std::string bulk_document_id(config::QuvelaEndpointTypeConfig endpoint_type,
                             std::string_view json_payload);

// HEC's "time": seconds since the epoch with three decimals ("1733000000.123",
// "-1.500"), sub-millisecond digits dropped.
void append_epoch_seconds(std::string& out, EventTime time);

class HttpBodyFormatter {
 public:
  // For an HTTP target (settings_of<HttpTargetSettings>() set); `hostname` is
  // the host name of syslog headers (HEC's "host", an envelope's HOSTNAME).
  // Throws as BatchFormatter does for a format or envelope it cannot use.
  HttpBodyFormatter(const config::TargetConfig& target, std::string hostname);

  // The units of every record in batch order, each ending in a line feed.
  // Throws exceptions::SiemDeliveryError for the first record that cannot be
  // formatted, as BatchFormatter::format_batch does.
  FormattedBatch format_batch(const LogBatch& batch) const;

  // Names the payloads in delivery messages ("JSON log payloads").
  std::string_view payload_description() const noexcept;

 private:
  void append_hec_events(FormattedBatch& out, const LogBatch& batch) const;
  void append_bulk_items(FormattedBatch& out, const LogBatch& batch) const;

  config::HttpTargetKind kind_;
  config::TargetFormat format_;
  std::string hostname_;
  const config::HttpTargetSettings settings_;
  JsonPayloadFormatter json_;
  std::unique_ptr<PayloadFormatter> cef_;  // format cef only
  std::optional<BatchFormatter> lines_;    // ndjson only
};

}  // namespace qls::siem
