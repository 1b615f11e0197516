// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write
// back and read again to the same value, and the payload writer must write
// exactly what the general writer writes (or refuse as it does). The same
// text read in place, as the page reader keeps a record, must give the
// payloads (JSON and CEF of every endpoint type), severities and event time
// that the record parsed into a Value gives, byte for byte, or the same
// refusal; a text the reader marks compact must be exactly its JSON payload.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "siem/format/event_timestamp.hpp"
#include "siem/format/json_text.hpp"
#include "siem/format/payload_formatter.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace {

using namespace qls::utils::json;

// The payload and severity of a record, or the refusal.
std::string payload_of(const qls::siem::PayloadFormatter& formatter,
                       qls::config::QuvelaEndpointTypeConfig type, const RecordView& record) {
  std::string out;
  try {
    const auto time = qls::siem::extract_event_timestamp(record.value);
    const int severity = formatter.append_payload(out, type, record, time);
    return out + "|" + std::to_string(severity) + "|" +
           (time ? std::to_string(time->time_since_epoch().count()) : "-");
  } catch (const qls::exceptions::SiemDeliveryError& e) {
    return std::string("refused: ") + e.what();
  }
}

void check_read_in_place(std::string_view text, const Value& value) {
  std::vector<Node> nodes;
  const std::uint32_t flags = index_text(text, nodes);
  if (flags & RawArrayItems::REPEATED_NAMES) return;  // read as a Value, as pages do
  const RecordView in_place{View(text.data(), nodes.data()),
                            (flags & RawArrayItems::COMPACT) ? text : std::string_view(),
                            (flags & RawArrayItems::NO_ESCAPES) != 0};
  if (!in_place.compact_text.empty()) {
    std::string compact;
    qls::siem::write_json_text(compact, value, /*sort_keys=*/false);
    if (compact != text) __builtin_trap();
  }
  const Document document = Document::of(value);
  const RecordView parsed{document.root(), {}};
  const qls::siem::JsonPayloadFormatter json_formatter;
  const qls::siem::CefPayloadFormatter cef_formatter;
  for (const auto type : {qls::config::QuvelaEndpointTypeConfig::ACTIVITY,
                          qls::config::QuvelaEndpointTypeConfig::AUDIT,
                          qls::config::QuvelaEndpointTypeConfig::AUTHENTICATION,
                          qls::config::QuvelaEndpointTypeConfig::PHONE})
    for (const qls::siem::PayloadFormatter* formatter :
         {static_cast<const qls::siem::PayloadFormatter*>(&json_formatter),
          static_cast<const qls::siem::PayloadFormatter*>(&cef_formatter)})
      if (payload_of(*formatter, type, in_place) != payload_of(*formatter, type, parsed))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = parse(text);
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string ascii = write(value, {.ensure_ascii = true, .allow_non_finite = true});
  const Value again = parse(ascii);
  if (write(again, {.ensure_ascii = true, .allow_non_finite = true}) != ascii) __builtin_trap();
  // The payload writer is the general writer's fast twin: the same bytes, or
  // the same refusal, in both member orders.
  for (const bool sort_keys : {false, true}) {
    std::string general, fast;
    bool general_refused = false, fast_refused = false;
    try {
      general = write(value, {.sort_keys = sort_keys});
    } catch (const JsonWriteError&) {
      general_refused = true;
    }
    try {
      qls::siem::write_json_text(fast, value, sort_keys);
    } catch (const JsonWriteError&) {
      fast_refused = true;
    }
    if (general_refused != fast_refused || (!general_refused && general != fast)) __builtin_trap();
  }
  check_read_in_place(text, value);
  return 0;
}
