/*
 * Turns a batch of records into one text with the end offset of every record's unit, so that a
 * sender can cut it into requests without parsing it again. The constructor settles the framing:
 * ndjson goes wholly to a BatchFormatter, while HEC events and bulk items are written here around
 * a JSON or CEF payload. Text that is the same for the whole batch is built once, before the loop
 * over the records. Bulk items also get an id hashed from the record, written into a gap left for
 * it in the text.
 */
#include "siem/http/http_bodies.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "exceptions/exceptions.hpp"
#include "siem/format/syslog_envelope.hpp"
#include "utils/byte_scan.hpp"
#include "utils/json_value.hpp"

namespace qls::siem {

namespace {

using config::HttpTargetKind;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Two digits for each hash byte, so 32 digits use the first 16 of SHA-256's 32 bytes. The gap left
// in append_bulk_items has the same length.
constexpr std::size_t ID_DIGITS = 32;

// SHA-256, fetched once: an implicit fetch for every record takes locks.
const EVP_MD* sha256() {
  // A static local is initialized once even when threads race here. A failed fetch stays null, so
  // later calls throw too instead of trying again.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available.");
  return md;
}

// Writes the id's 32 digits at `at`, using `digest` as working state.
void write_document_id(EVP_MD_CTX* digest, char* at, config::QuvelaEndpointTypeConfig type,
                       std::string_view json_payload) {
  const std::string_view name = config::to_text(type);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Each init starts the context afresh, which lets one context serve a whole batch. The line feed
  // keeps the name and the payload apart in the hashed bytes.
  if (EVP_DigestInit_ex(digest, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(digest, name.data(), name.size()) != 1 ||
      EVP_DigestUpdate(digest, "\n", 1) != 1 ||
      EVP_DigestUpdate(digest, json_payload.data(), json_payload.size()) != 1 ||
      EVP_DigestFinal_ex(digest, hash, &size) != 1)
    throw std::runtime_error("SHA-256 is not available.");
  static constexpr char hex[] = "0123456789abcdef";
  // High half first: a byte 0xa7 gives 'a' then '7'. No terminating zero is written, as the target
  // lies in the middle of a longer text.
  for (std::size_t i = 0; i < ID_DIGITS / 2; ++i) {
    at[2 * i] = hex[hash[i] >> 4];
    at[2 * i + 1] = hex[hash[i] & 15];
  }
}

Digest new_digest() {
  Digest digest(EVP_MD_CTX_new());
  if (!digest) throw std::bad_alloc();
  return digest;
}

std::string quoted_json(std::string_view text) {
  std::string out;
  utils::json::write_string(out, text);
  return out;
}

// `text` as a JSON string, for text already known to be UTF-8 (a CEF text).
void append_json_string(std::string& out, std::string_view text) {
  utils::json::write_string(out, text, utils::json::StringEscapes::RAW_UTF8);
}

// The event time the record's `createdAt` gives, read only where it is shown.
std::optional<EventTime> event_time_of(const utils::json::RecordView& record) {
  return extract_event_timestamp(record.value);
}

}  // namespace

std::string bulk_document_id(config::QuvelaEndpointTypeConfig endpoint_type,
                             std::string_view json_payload) {
  // The string has its full length first because write_document_id overwrites characters and does
  // not append.
  std::string id(ID_DIGITS, '0');
  write_document_id(new_digest().get(), id.data(), endpoint_type, json_payload);
  return id;
}

void append_epoch_seconds(std::string& out, EventTime time) {
  const std::int64_t micros = time.time_since_epoch().count();
  // Toward zero for the digits, the sign written apart: -1.5 s is "-1.500".
  const std::int64_t millis = micros / 1000;
  // -1,500,000 microseconds give millis -1500 and magnitude 1500, hence "-", "1" and ".500". -400
  // microseconds give millis 0, so the result is "0.000" without a sign.
  const std::uint64_t magnitude =
      millis < 0 ? static_cast<std::uint64_t>(-millis) : static_cast<std::uint64_t>(millis);
  if (millis < 0) out += '-';
  char digits[24];
  // A 64-bit number has at most 20 digits, so the buffer of 24 cannot run out and the error code
  // need not be read.
  out.append(digits, std::to_chars(digits, digits + sizeof digits, magnitude / 1000).ptr);
  const auto fraction = static_cast<unsigned>(magnitude % 1000);
  out += '.';
  // Digit by digit to keep leading zeros: a fraction of 7 becomes "007".
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
}

HttpBodyFormatter::HttpBodyFormatter(const config::TargetConfig& target, std::string hostname)
    : kind_(target.settings_of<config::HttpTargetSettings>()->kind),
      format_(target.format),
      hostname_(std::move(hostname)),
      settings_(*target.settings_of<config::HttpTargetSettings>()) {
  if (kind_ == HttpTargetKind::NDJSON) {
    // The member is passed because the parameter was already moved from in the initializer list.
    lines_.emplace(target.format, target.envelope, LineFraming::LINE_FEED, hostname_);
  } else if (format_ == config::TargetFormat::CEF) {
    cef_ = make_payload_formatter(format_);
  } else if (format_ != config::TargetFormat::JSON) {
    make_payload_formatter(format_);  // throws the refusal of an unknown format
  }
}

std::string_view HttpBodyFormatter::payload_description() const noexcept {
  if (lines_) return lines_->payload_description();
  return cef_ ? cef_->payload_description() : json_.payload_description();
}

FormattedBatch HttpBodyFormatter::format_batch(const LogBatch& batch) const {
  if (lines_) return lines_->format_batch(batch);
  FormattedBatch out;
  out.line_ends.reserve(batch.records_count());
  // Only a guess to save regrowth: 100 records in 100,000 bytes reserve 100,000 + 50,000 + 20,000
  // bytes. Size 0 skips it.
  if (const auto text_bytes = batch.page_text_bytes())
    out.text.reserve(text_bytes + text_bytes / 2 + batch.records_count() * 200);
  // Needed only for the refusal message below; the two append methods choose between cef_ and
  // json_ themselves.
  const PayloadFormatter& payloads = cef_ ? *cef_ : static_cast<const PayloadFormatter&>(json_);
  try {
    if (kind_ == HttpTargetKind::SPLUNK_HEC)
      append_hec_events(out, batch);
    else
      append_bulk_items(out, batch);
  } catch (const utils::json::JsonWriteError&) {
    // A text that cannot be written as UTF-8 (a record held as a Value, or a
    // lone surrogate in a CEF text) is refused as its payload would be.
    throw exceptions::SiemDeliveryError(std::string(payloads.refusal_message()),
                                        std::current_exception());
  }
  return out;
}

void HttpBodyFormatter::append_hec_events(FormattedBatch& out, const LogBatch& batch) const {
  const config::QuvelaEndpointTypeConfig type = batch.endpoint_type();
  // Everything between "time" and the event is the same for the batch.
  std::string fields =
      "\"host\":" + quoted_json(sanitize_syslog_header_value(std::string_view(hostname_))) +
      ",\"source\":" + quoted_json(settings_.source) +
      ",\"sourcetype\":" + quoted_json(config::with_endpoint_type(settings_.sourcetype, type));
  if (settings_.index)
    fields += ",\"index\":" + quoted_json(config::with_endpoint_type(*settings_.index, type));
  fields += ",\"event\":";
  std::string cef_text;
  batch.for_each_record([&](const utils::json::RecordView& record) {
    std::string& text = out.text;
    const std::optional<EventTime> time = event_time_of(record);
    text += '{';
    // A record without a readable event time gets no "time" member at all.
    if (time) {
      text += "\"time\":";
      append_epoch_seconds(text, *time);
      text += ',';
    }
    text += fields;
    if (cef_) {
      cef_text.clear();
      // CEF goes through a scratch string because it must be escaped as one JSON string. Clearing
      // it for each record keeps records from running together.
      cef_->append_text(cef_text, type, record, time);
      append_json_string(text, cef_text);
    } else {
      // The JSON payload is the event value itself, so it goes straight into the text without
      // quoting.
      json_.append_text(text, type, record, std::nullopt);
    }
    text += "}\n";
    out.line_ends.push_back(text.size());
  });
}

void HttpBodyFormatter::append_bulk_items(FormattedBatch& out, const LogBatch& batch) const {
  const config::QuvelaEndpointTypeConfig type = batch.endpoint_type();
  const std::string action =
      "{\"create\":{\"_index\":" + quoted_json(config::with_endpoint_type(*settings_.index, type)) +
      ",\"_id\":\"";
  // Leaves both the document and its "quvela" object open. The CEF branch closes them at once, the
  // JSON branch after adding "record".
  const std::string record_opening =
      "\"quvela\":{\"endpoint_type\":\"" + std::string(config::to_text(type)) + "\"";
  const Digest digest = new_digest();
  std::string json_payload;  // for the id of a CEF document
  std::string cef_text;
  batch.for_each_record([&](const utils::json::RecordView& record) {
    std::string& text = out.text;
    text += action;
    // An offset and not a pointer, since later appends may move the text's buffer. The id is known
    // only once the payload is, so zeros hold its place.
    const std::size_t id_at = text.size();
    text.append(ID_DIGITS, '0');
    text += "\"}}\n{";
    const std::optional<EventTime> time = event_time_of(record);
    if (time) {
      text += "\"@timestamp\":\"";
      append_syslog_timestamp(text, *time);
      text += "\",";
    }
    if (cef_) {
      cef_text.clear();
      cef_->append_text(cef_text, type, record, time);
      text += "\"message\":";
      append_json_string(text, cef_text);
      text += ',';
      text += record_opening;
      text += "}}\n";
      // A record already in compact form is its own JSON payload.
      std::string_view payload = record.compact_text;
      if (payload.empty()) {
        json_payload.clear();
        json_.append_text(json_payload, type, record, std::nullopt);
        payload = json_payload;
      }
      // The CEF document's id is hashed from the JSON payload too, not from the CEF text.
      // text.data() is read only now, after the last append.
      write_document_id(digest.get(), text.data() + id_at, type, payload);
    } else {
      text += record_opening;
      text += ",\"record\":";
      const std::size_t payload_at = text.size();
      json_.append_text(text, type, record, std::nullopt);
      // Must come before the closing braces are appended: the hashed part runs from payload_at to
      // the end of the text.
      write_document_id(digest.get(), text.data() + id_at, type,
                        std::string_view(text).substr(payload_at));
      text += "}}\n";
    }
    // One end for two lines: a cut can never part a create line from its document.
    out.line_ends.push_back(text.size());
  });
}

}  // namespace qls::siem
