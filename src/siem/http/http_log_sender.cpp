/*
 * Delivers batches over HTTP and treats them as delivered only when the receiver's answers say so.
 * send_log_batch takes the formatted text, cuts it between units, and sends the pieces one after
 * another through the method for the target's kind; HEC acknowledgements are awaited after the
 * last piece. Those methods report trouble as HttpRequestFailure, which send_log_batch and probe
 * turn into SiemDeliveryError. A failure part way leaves earlier pieces with the receiver, yet the
 * batch as a whole counts as failed and sent_bytes_ does not grow.
 */
#include "siem/http/http_log_sender.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "exceptions/exceptions.hpp"
#include "utils/json_view.hpp"
#include "utils/logger.hpp"
#include "utils/pause.hpp"
#include "utils/text.hpp"

namespace qls::siem {

namespace asio = boost::asio;
namespace http = net::http;
namespace json = utils::json;
using config::HttpTargetKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view LOGGER = "siem.http_log_sender";
// Polls for acknowledgements begin this soon and slow down to this pace.
constexpr std::chrono::milliseconds FIRST_ACK_POLL{10};
// With doubling the waits run 10, 20, 40 and so on to 1280 ms, then stay at 2000 ms.
constexpr std::chrono::milliseconds SLOWEST_ACK_POLL{2000};

// A JSON answer read in place; absent when the body is not JSON.
std::optional<json::Document> read_answer(const std::string& body) {
  // A body that is no JSON, such as an HTML error page, becomes an absent value, so callers refuse
  // it on the same path as JSON of the wrong shape.
  try {
    return json::Document::parse(body);
  } catch (const json::JsonParseError&) {
    return std::nullopt;
  }
}

std::string member_text(const json::View& object, std::string_view name) {
  // Gives "-" for a missing member and for objects, arrays, booleans and null. Strings come from
  // the receiver and are sanitized because they end up in messages.
  const json::View v = object.is_object() ? object.find(name) : json::View();
  if (!v) return "-";
  if (v.is_string()) return utils::sanitize_log_text(v.string());
  return std::string(v.is_integer() || v.is_double() ? v.raw() : "-");
}

// Whether a bulk answer says, the way Elasticsearch and OpenSearch write it,
// that no item failed, and holds one status for each of `items` items: the
// answer of nearly every request, taken without reading its whole text
// ({"took":N,"errors":false,"items":[...]}; an item's result holds "status"
// once, and nothing in an answer without errors holds it otherwise).
bool bulk_answer_without_errors(std::string_view body, std::size_t items) {
  constexpr std::string_view took = "{\"took\":";
  constexpr std::string_view no_errors = ",\"errors\":false,";
  // The match is strict on purpose: other spacing or member order only returns false, and
  // send_bulk then reads the answer in full.
  if (!body.starts_with(took)) return false;
  std::size_t at = took.size();
  while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
  if (at == took.size() || body.substr(at, no_errors.size()) != no_errors) return false;
  // Found by their colons, rarer in JSON than the quotes a search for the
  // whole text would stop at.
  constexpr std::string_view status = "\"status\"";
  std::size_t statuses = 0;
  for (const char* colon = body.data() + at; (colon = static_cast<const char*>(std::memchr(
                                                  colon, ':', body.data() + body.size() - colon)));
       ++colon) {
    // Looks back 8 characters from the colon for "status" with its quotes. The distance test comes
    // first, so the look back never reaches before `at`.
    if (static_cast<std::size_t>(colon - body.data()) >= at + status.size() &&
        std::string_view(colon - status.size(), status.size()) == status)
      ++statuses;
  }
  // Too few or too many statuses also mean false, which leaves the verdict to the full reading.
  return statuses == items;
}

}  // namespace

std::string random_uuid() {
  std::random_device device;
  // Drawn as unsigned because the standard does not allow character types for this distribution.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(byte(device));
  // Only the fixed bits change: 0xAB becomes 0x4B here, and 0x1F in b[8] becomes 0x9F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::vector<std::size_t> request_cuts(const std::vector<std::size_t>& unit_ends,
                                      std::size_t max_bytes) {
  std::vector<std::size_t> cuts;
  std::size_t start = 0;  // byte offset where the current request begins
  for (std::size_t i = 0; i < unit_ends.size(); ++i) {
    const std::size_t unit_start = i == 0 ? 0 : unit_ends[i - 1];
    // With ends {40, 90, 130, 400} and a limit of 100, unit 2 would make 130 bytes, so a cut falls
    // at 2 and start becomes 90; unit 3 then cuts at 3, and the result is {2, 3, 4}. The second
    // test stops an oversized unit that opens a request from producing an empty request before it.
    if (unit_ends[i] - start > max_bytes && unit_start != start) {
      cuts.push_back(i);
      start = unit_start;
    }
  }
  // Closes the last request. Without units there are no cuts, so callers make no request.
  if (!unit_ends.empty()) cuts.push_back(unit_ends.size());
  return cuts;
}

// settings_ refers into the sender's own copy target_, not into the parameter, so target_ must
// stay declared before it. ahead_ holds `this` and uses formatter_, which is declared earlier and
// so is destroyed later. statistics is copied into requests_ before it is moved into statistics_;
// swapping those members would hand requests_ a null pointer.
HttpLogSender::HttpLogSender(const config::TargetConfig& target, std::string hostname,
                             std::shared_ptr<SenderStatistics> statistics,
                             std::chrono::milliseconds first_retry_delay)
    : target_(target),
      settings_(*target_.settings_of<config::HttpTargetSettings>()),
      formatter_(target_, std::move(hostname)),
      ahead_([this](const LogBatch& batch) { return formatter_.format_batch(batch); }),
      requests_(target_, statistics, first_retry_delay),
      statistics_(std::move(statistics)),
      channel_(random_uuid()) {}

http::HeaderList HttpLogSender::headers(std::string_view content_type) const {
  http::HeaderList list;
  // Requests without a body, as in probe, pass an empty type and get no Content-Type.
  if (!content_type.empty()) list.emplace_back("Content-Type", std::string(content_type));
  if (settings_.token) {
    switch (settings_.kind) {
      case HttpTargetKind::SPLUNK_HEC:
        list.emplace_back("Authorization", "Splunk " + *settings_.token);
        break;
      case HttpTargetKind::ELASTICSEARCH:
        list.emplace_back("Authorization", "ApiKey " + *settings_.token);
        break;
      case HttpTargetKind::NDJSON:
        list.emplace_back("Authorization", "Bearer " + *settings_.token);
        break;
    }
  }
  // Splunk keeps ackIds per channel, so the event requests and the polls for their acknowledgement
  // must carry the same one.
  if (settings_.kind == HttpTargetKind::SPLUNK_HEC && settings_.acknowledgement)
    list.emplace_back("X-Splunk-Request-Channel", channel_);
  return list;
}

std::vector<std::string> HttpLogSender::render_log_batch(const LogBatch& batch) const {
  // Formats directly and leaves ahead_ alone, so rendering does not use up a batch prepared for
  // sending.
  const FormattedBatch body = formatter_.format_batch(batch);
  std::vector<std::string> bodies;
  std::size_t from = 0;
  for (const std::size_t last :
       request_cuts(body.line_ends, static_cast<std::size_t>(settings_.max_request_bytes))) {
    // `last` is one past the request's final unit and at least 1, so last - 1 is a valid index and
    // its end offset closes the piece.
    bodies.emplace_back(std::string_view(body.text).substr(from, body.line_ends[last - 1] - from));
    from = body.line_ends[last - 1];
  }
  return bodies;
}

asio::awaitable<void> HttpLogSender::send_log_batch(const LogBatch& batch) {
  const FormattedBatch body = co_await ahead_.take(batch);
  // An empty batch ends here, with no request, no log line and no change to sent_bytes_.
  if (body.line_ends.empty()) co_return;
  const std::string failure_message =
      fmt::format("Failed to send {} to SIEM target {}:{}.", formatter_.payload_description(),
                  target_.hostname, target_.port);
  try {
    std::vector<std::uint64_t> ack_ids;
    std::size_t first = 0;
    for (const std::size_t last :
         request_cuts(body.line_ends, static_cast<std::size_t>(settings_.max_request_bytes))) {
      const std::size_t from = first == 0 ? 0 : body.line_ends[first - 1];
      const std::string_view piece =
          std::string_view(body.text).substr(from, body.line_ends[last - 1] - from);
      switch (settings_.kind) {
        case HttpTargetKind::SPLUNK_HEC:
          if (const auto id = co_await send_hec(piece)) ack_ids.push_back(*id);
          break;
        case HttpTargetKind::ELASTICSEARCH:
          // Gets unit positions instead of the piece, because it may have to send single items
          // again.
          co_await send_bulk(body, first, last);
          break;
        case HttpTargetKind::NDJSON:
          co_await send_ndjson(piece);
          break;
      }
      first = last;
    }
    // Waiting only after all pieces are sent lets one poll ask for every id, instead of stopping
    // after each request.
    if (!ack_ids.empty()) co_await wait_for_acks(std::move(ack_ids));
  } catch (const HttpRequestFailure& failure) {
    // The cause is handed on so that a transport error stays reachable behind the delivery error.
    throw exceptions::SiemDeliveryError(failure_message + " " + failure.what(), failure.cause());
  }
  sent_bytes_ += body.text.size();
  log_payloads_sent(LOGGER, target_, body.line_ends.size(), body.text.size());
}

asio::awaitable<std::optional<std::uint64_t>> HttpLogSender::send_hec(std::string_view body) {
  const std::string url = settings_.url + "/services/collector/event";
  const http::HttpResponse response =
      co_await requests_.send("POST", url, body, headers("application/json"));
  // The collector answers {"text":"Success","code":0} (with "ackId" when it
  // acknowledges); anything else is no delivery, whatever the status.
  const auto answer = read_answer(response.body());
  const json::View code =
      answer && answer->root().is_object() ? answer->root().find("code") : json::View();
  // Compared as raw text, so only an integer written as 0 passes. A 2xx status with another code,
  // or with a body that is no JSON object, is a failure.
  if (!code || !code.is_integer() || code.raw() != "0")
    throw HttpRequestFailure(requests_.redacted(
        fmt::format("HTTP {} from POST {} without success (code 0): {}", response.status_code(),
                    shown_url(url), body_start(response.body()))));
  if (!settings_.acknowledgement) co_return std::nullopt;
  // The root is known to be an object here, since the check of the code has passed.
  const json::View id = answer->root().find("ackId");
  const auto number = id && id.is_integer() ? json::parse(id.raw()).as_int64() : std::nullopt;
  // A missing, non-integer or negative id would leave nothing to poll for, so it fails the
  // delivery now and not after the timeout.
  if (!number || *number < 0)
    throw HttpRequestFailure(requests_.redacted(fmt::format(
        "POST {} answered without an ackId (is indexer acknowledgement on for the token?): {}",
        shown_url(url), body_start(response.body()))));
  co_return static_cast<std::uint64_t>(*number);
}

asio::awaitable<void> HttpLogSender::wait_for_acks(std::vector<std::uint64_t> ids) {
  const std::string url = settings_.url + "/services/collector/ack";
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(settings_.ack_timeout_seconds);
  std::chrono::milliseconds delay = FIRST_ACK_POLL;
  for (;;) {
    // The wait is cut to the time left and never below zero, so the last poll falls at the
    // deadline. With a timeout of 1 s and instant answers, polls come after 10, 30, 70, 150, 310
    // and 630 ms, and the next wait is 370 ms instead of 640.
    co_await utils::pause(
        std::min<Clock::duration>(delay, std::max<Clock::duration>(deadline - Clock::now(), {})));
    delay = std::min(delay * 2, SLOWEST_ACK_POLL);
    // Asks for the open ids only, for example {"acks":[3,4]}. Ids already reported true are gone
    // from the list, as the collector would not report them again.
    std::string body = "{\"acks\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) body += ',';
      body += std::to_string(ids[i]);
    }
    body += "]}";
    const http::HttpResponse response =
        co_await requests_.send("POST", url, body, headers("application/json"));
    // {"acks":{"0":true,"1":false}}: a true id is done (the collector forgets
    // it once reported), the others are asked again.
    const auto answer = read_answer(response.body());
    const json::View acks =
        answer && answer->root().is_object() ? answer->root().find("acks") : json::View();
    if (!acks || !acks.is_object())
      throw HttpRequestFailure(requests_.redacted(fmt::format(
          "POST {} answered without acks: {}", shown_url(url), body_start(response.body()))));
    // Only a boolean true settles an id. One that is false or absent from the answer stays in the
    // list for the next poll.
    std::erase_if(ids, [&](std::uint64_t id) {
      const json::View done = acks.find(std::to_string(id));
      return done && done.is_bool() && done.as_bool();
    });
    // Tested before the deadline, so acknowledgements arriving with the last poll still count as
    // success.
    if (ids.empty()) {
      if (statistics_) statistics_->acknowledgement_waited(Clock::now() - started, true);
      co_return;
    }
    // Checked after a poll, so at least one poll is made even with a timeout of 0. It does not
    // interrupt a request under way.
    if (Clock::now() >= deadline) {
      if (statistics_) statistics_->acknowledgement_waited(Clock::now() - started, false);
      std::string pending;
      for (const auto id : ids) {
        if (!pending.empty()) pending += ',';
        pending += std::to_string(id);
      }
      throw HttpRequestFailure(
          fmt::format("The collector did not acknowledge {} request(s) (ackId {}) within {} s.",
                      ids.size(), pending, settings_.ack_timeout_seconds));
    }
  }
}

asio::awaitable<void> HttpLogSender::send_bulk(const FormattedBatch& batch, std::size_t first,
                                               std::size_t last) {
  // The answer carries only what is read of it (a quarter of its size).
  const std::string url =
      settings_.url + "/_bulk?filter_path=took,errors,items.*.status,items.*.error";
  // The items not yet created (or found there already), by position in the
  // batch; items answered 429 are sent again, alone, with back-off.
  std::vector<std::size_t> pending(last - first);
  // For first 2 and last 5 this gives {2, 3, 4}: positions in the batch, not in the request.
  for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = first + i;
  std::chrono::milliseconds backoff = requests_.first_retry_delay();
  std::string rejection;
  // These attempts are for single items refused inside a successful answer. A status that refuses
  // the whole request is retried within requests_.send, so one round here can make several
  // requests.
  for (int attempt = 1; attempt <= MAX_HTTP_ATTEMPTS; ++attempt) {
    // Declared outside the branch below because `body` may view it until the request has ended.
    std::string resent;
    std::string_view body;
    auto unit = [&](std::size_t i) {
      const std::size_t from = i == 0 ? 0 : batch.line_ends[i - 1];
      return std::string_view(batch.text).substr(from, batch.line_ends[i] - from);
    };
    // The first attempt sends units that lie side by side, so it can view the batch's text without
    // a copy. Later ones join scattered units.
    if (attempt == 1) {
      const std::size_t from = first == 0 ? 0 : batch.line_ends[first - 1];
      body = std::string_view(batch.text).substr(from, batch.line_ends[last - 1] - from);
    } else {
      for (const std::size_t i : pending) resent += unit(i);
      body = resent;
    }
    const http::HttpResponse response =
        co_await requests_.send("POST", url, body, headers("application/x-ndjson"));
    // Conflicts with existing documents set "errors" to true, so a batch sent twice goes on to the
    // full reading below.
    if (bulk_answer_without_errors(response.body(), pending.size())) co_return;
    const auto answer = read_answer(response.body());
    const json::View items =
        answer && answer->root().is_object() ? answer->root().find("items") : json::View();
    std::size_t count = 0;
    // Counted beforehand because results are matched to units by position alone; with a different
    // count pending[position++] could run past the end or blame the wrong record.
    if (items && items.is_array()) items.for_each_item([&](const json::View&) { ++count; });
    if (!items || !items.is_array() || count != pending.size())
      throw HttpRequestFailure(requests_.redacted(fmt::format(
          "HTTP {} from POST {} without one result per item ({} sent): {}", response.status_code(),
          shown_url(url), pending.size(), body_start(response.body()))));
    std::vector<std::size_t> again;
    std::size_t position = 0;
    std::optional<std::string> refused;
    items.for_each_item([&](const json::View& item) {
      const std::size_t index = pending[position++];
      json::View result;
      if (item.is_object())
        item.for_each_member([&](const json::View&, const json::View& v) {
          // Takes the first member whatever its name, as each result is wrapped in an object named
          // after its action, here {"create":{...}}.
          if (!result) result = v;
        });
      const json::View status = result && result.is_object() ? result.find("status") : json::View();
      const std::string_view code = status && status.is_integer() ? status.raw() : "";
      // The id is derived from the record, so 409 means that the record is already stored, for
      // instance by an earlier try whose answer was lost.
      if (code == "201" || code == "409") return;
      const json::View error = result && result.is_object() ? result.find("error") : json::View();
      if (code == "429") {
        again.push_back(index);
        // Keeps the first reason across all attempts for the final message.
        if (rejection.empty())
          rejection =
              fmt::format("{}: {}", member_text(error, "type"), member_text(error, "reason"));
        return;
      }
      // Only the first refusal is reported. position has already moved on, so it counts from 1:
      // batch index 7 in second place reads "item 2 (record 8 of the batch)".
      if (!refused)
        refused = fmt::format("item {} (record {} of the batch) answered status {}: {}: {}",
                              position, index + 1, code.empty() ? "-" : std::string(code),
                              member_text(error, "type"), member_text(error, "reason"));
    });
    // One refused item fails the delivery at once, even when others were only answered 429, since
    // sending those again could not complete the batch.
    if (refused)
      throw HttpRequestFailure(
          requests_.redacted(fmt::format("POST {}: {}", shown_url(url), *refused)));
    if (again.empty()) co_return;
    pending = std::move(again);
    // No wait after the last attempt, because nothing would follow it.
    if (attempt < MAX_HTTP_ATTEMPTS) {
      co_await utils::pause(backoff);
      backoff *= 2;
    }
  }
  // Reached only when the last attempt still left items answered 429; the other outcomes return or
  // throw inside the loop.
  throw HttpRequestFailure(requests_.redacted(
      fmt::format("POST {}: {} item(s) still answered status 429 after {} attempts: {}",
                  shown_url(url), pending.size(), MAX_HTTP_ATTEMPTS, rejection)));
}

asio::awaitable<void> HttpLogSender::send_ndjson(std::string_view body) {
  // Any 2xx status is success here. The answer's body is not read, since an arbitrary endpoint has
  // no agreed form for it.
  co_await requests_.send("POST", settings_.url, body, headers("application/x-ndjson"));
}

asio::awaitable<void> HttpLogSender::probe() {
  const std::string failure_message =
      fmt::format("Failed to connect to SIEM target {}:{}.", target_.hostname, target_.port);
  try {
    switch (settings_.kind) {
      case HttpTargetKind::SPLUNK_HEC:
        // The final 1 allows a single attempt, so a probe reports a busy receiver at once instead
        // of backing off.
        co_await requests_.send("GET", settings_.url + "/services/collector/health", std::nullopt,
                                headers(""), 1);
        break;
      case HttpTargetKind::ELASTICSEARCH:
        co_await requests_.send("GET", settings_.url + "/", std::nullopt, headers(""), 1);
        break;
      case HttpTargetKind::NDJSON:
        co_await requests_.connect(settings_.url);
        break;
    }
  } catch (const HttpRequestFailure& failure) {
    throw exceptions::SiemDeliveryError(failure_message + " " + failure.what(), failure.cause());
  }
}

}  // namespace qls::siem
