/*
 * Turns one HTTP request into an outcome, either from the control handler or as a page of stored
 * records. A log request passes its checks in a fixed order: path, method, signature, body, then
 * the head of its endpoint's fault queue, and only then is a page rendered. Records, generation
 * counters and faults are kept per endpoint type under the same index, while the request log is
 * shared by the types. Failures in the checks come back as error responses with their own
 * counters, not as exceptions.
 */
#include "simulator.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "record_generator.hpp"
#include "utils/json_value.hpp"

namespace qls::simulator {
namespace {

namespace json = utils::json;

constexpr std::string_view CONTROL_PREFIX = "/__control/";
constexpr std::size_t REQUEST_LOG_SIZE = 1000;

HttpResponse json_response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse error_response(const ApiError& e) {
  return json_response(e.status, error_body(e.exception, e.code, e.what()));
}

// Used when a status fault names no exception. Unlisted statuses split at 500: 502 gives
// InternalServerErrorException, 422 gives ApiException.
std::string default_exception(int status) {
  switch (status) {
    case 400:
      return "BadRequestException";
    case 401:
      return "UnauthorizedException";
    case 403:
      return "ForbiddenException";
    case 404:
      return "NotFoundException";
    case 408:
      return "RequestTimeoutException";
    case 429:
      return "TooManyRequestsException";
    case 503:
      return "ServiceUnavailableException";
    default:
      return status >= 500 ? "InternalServerErrorException" : "ApiException";
  }
}

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read data file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Simulator::Simulator(Credentials credentials, Micros max_clock_skew, DataSetup setup)
    : credentials_(std::move(credentials)),
      max_clock_skew_(max_clock_skew),
      setup_(std::move(setup)) {
  load_setup();
}

// Clears each type and restarts its numbering at 0 before generating, so a repeated call rebuilds
// the same generated records instead of appending to them. Data files come second, in the order
// given, and several may feed one type.
void Simulator::load_setup() {
  for (EndpointType t : ALL_ENDPOINT_TYPES) {
    records_[index_of(t)].clear();
    generated_[index_of(t)] = 0;
    generate(t, setup_.generated[index_of(t)]);
  }
  for (const auto& [type, path] : setup_.data_files) {
    try {
      add_json_records(records_[index_of(type)], read_whole_file(path));
    } catch (const std::exception& e) {
      throw std::runtime_error("data file " + path + ", " + e.what());
    }
  }
}

void Simulator::generate(EndpointType type, std::uint64_t count) {
  RecordList& list = records_[index_of(type)];
  // A reference, so the counter advances with the loop and a later call carries on where this one
  // stopped: after 5 records, the next is number 5, stamped base_time + 5 * step.
  std::uint64_t& next = generated_[index_of(type)];
  list.reserve(count, 400);
  std::string json;
  for (std::uint64_t i = 0; i < count; ++i, ++next) {
    const Micros t = setup_.base_time + static_cast<Micros>(next) * setup_.step;
    json.clear();
    append_generated_record(json, type, next, t);
    list.add(t, json);
  }
}

Outcome Simulator::handle(const HttpRequest& request, bool control_only) {
  const std::string_view path = request.path();
  if (path.starts_with(CONTROL_PREFIX)) return {handle_control(request)};
  std::optional<EndpointType> type;
  // With control_only the type stays empty, so a log path gets the same 404 as an unknown one.
  if (!control_only && path.starts_with(LOGS_PATH_PREFIX))
    type = endpoint_from_name(path.substr(LOGS_PATH_PREFIX.size()));
  if (!type) {
    ++stats_.not_found;
    return {error_response(ApiError(404, "NotFoundException", 40400, "Resource not found."))};
  }
  if (request.method != "GET") {
    ++stats_.method_not_allowed;
    return {
        error_response(ApiError(405, "MethodNotAllowedException", 40500, "Method not allowed."))};
  }
  return handle_log_request(request, *type);
}

Outcome Simulator::handle_log_request(const HttpRequest& request, EndpointType type) {
  LogQueryBody query;
  try {
    // Comes before the request counter, the body parsing and the fault queue: a request with a bad
    // signature counts only as unauthorized and uses up no fault.
    check_signature(request, credentials_, now_micros(), max_clock_skew_);
  } catch (const ApiError& e) {
    ++stats_.unauthorized;
    log_request(type, request, e.status, 0);
    return {error_response(e)};
  }
  ++stats_.requests[index_of(type)];
  try {
    query = parse_log_query_body(request.body);
  } catch (const ApiError& e) {
    ++stats_.bad_request;
    log_request(type, request, e.status, 0);
    return {error_response(e)};
  }
  // Taken only after the body has parsed, so a malformed request leaves the scripted faults for
  // the next valid one.
  const std::optional<Fault> fault = take_fault(type);
  Outcome outcome;
  if (fault) {
    // Set ahead of the branches below, so a delay also applies to a close, an error status or an
    // otherwise normal page.
    outcome.delay_ms = fault->delay_ms;
    outcome.drip_ms = fault->drip_ms;
    if (fault->close) {
      // Status 0 in the log marks a request that got no response.
      log_request(type, request, 0, 0);
      return outcome;
    }
    if (fault->endless_body) {
      log_request(type, request, 200, 0);
      outcome.endless_body = true;
      return outcome;
    }
    if (fault->status) {
      HttpResponse r;
      r.status = *fault->status;
      // A given body is sent as it is, and the exception, code and message are then ignored.
      // Otherwise each missing part is derived from the status: 503 alone gives
      // ServiceUnavailableException and code 50300.
      r.body = fault->body
                   ? *fault->body
                   : error_body(
                         fault->exception.value_or(default_exception(r.status)),
                         fault->code.value_or(r.status * 100),
                         fault->error_message.value_or(std::string(reason_phrase(r.status)) + "."));
      if (fault->retry_after) r.headers.emplace_back("Retry-After", *fault->retry_after);
      log_request(type, request, r.status, 0);
      outcome.response = std::move(r);
      return outcome;
    }
  }
  std::size_t served = 0;
  try {
    // Throws for a cursor that does not decode; served is then still 0 for the log entry, and a
    // fault taken above stays used up.
    outcome.response = render_page(type, query, fault ? &*fault : nullptr, served);
  } catch (const ApiError& e) {
    ++stats_.bad_request;
    outcome.response = error_response(e);
  }
  log_request(type, request, outcome.response->status, served);
  return outcome;
}

// Only the head of the queue counts down, so faults apply one after another. With after = 2 and
// times = 1, two requests pass, the third gets the fault and the entry is removed.
std::optional<Fault> Simulator::take_fault(EndpointType type) {
  auto& queue = faults_[index_of(type)];
  if (queue.empty()) return std::nullopt;
  Fault& head = queue.front();
  if (head.after > 0) {
    --head.after;
    return std::nullopt;
  }
  // Copied before the pop, which would leave head dangling.
  Fault taken = head;
  if (--head.times <= 0) queue.pop_front();
  ++stats_.faults_applied;
  return taken;
}

HttpResponse Simulator::render_page(EndpointType type, const LogQueryBody& query,
                                    const Fault* fault, std::size_t& served) {
  const bool repeat_cursor = fault && fault->repeat_cursor;
  // Filler pages bypass the store: the query's cursor is not decoded, and neither the page nor the
  // served-record statistics change.
  if (fault && fault->filler_records) {
    HttpResponse response;
    std::string& out = response.body;
    out.reserve(
        static_cast<std::size_t>(*fault->filler_records) * (fault->filler_record.size() + 1) + 64);
    out += "{\"result\":{\"data\":[";
    for (long long i = 0; i < *fault->filler_records; ++i) {
      if (i) out += ',';
      out += fault->filler_record;
    }
    out += "],\"meta\":{\"next_cursor\":";
    if (fault->next_cursor)
      json::write_string(out, *fault->next_cursor);
    else
      out += "null";
    out += "}}}";
    served = static_cast<std::size_t>(*fault->filler_records);
    return response;
  }
  PageQuery q{
      .per_page = query.per_page, .from = query.from, .to = query.to, .search = query.search};
  if (query.cursor) {
    q.after = decode_cursor(type, *query.cursor);
    if (!q.after) throw ApiError(400, "InvalidCursorException", 40001, "Cursor is invalid.");
  }
  const Page page = records_[index_of(type)].page(q);
  // Only a reservation: each record plus its comma, and 64 bytes for the surrounding JSON.
  std::size_t size = 64;
  for (std::string_view r : page.records) size += r.size() + 1;
  HttpResponse response;
  std::string& out = response.body;
  out.reserve(size);
  out += "{\"result\":{\"data\":[";
  for (std::size_t i = 0; i < page.records.size(); ++i) {
    if (i) out += ',';
    out += page.records[i];
  }
  out += "],\"meta\":{\"next_cursor\":";
  // The fault's own cursor wins over repeating the request's. A first page has no cursor to
  // repeat, so it falls through to the real one, or to null when the page has no last record.
  if (fault && fault->next_cursor) {
    json::write_string(out, *fault->next_cursor);
  } else if (repeat_cursor && query.cursor) {
    json::write_string(out, *query.cursor);
  } else if (page.last) {
    out += '"';
    out += encode_cursor(type, *page.last);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"count\":" + std::to_string(page.records.size()) + "}}}";
  ++stats_.pages[index_of(type)];
  stats_.records_served[index_of(type)] += page.records.size();
  served = page.records.size();
  return response;
}

void Simulator::log_request(EndpointType type, const HttpRequest& request, int status,
                            std::size_t records) {
  // Drops the oldest entry first, so the log never exceeds REQUEST_LOG_SIZE.
  if (request_log_.size() >= REQUEST_LOG_SIZE) request_log_.pop_front();
  request_log_.push_back({type, request.body, status, records});
}

}  // namespace qls::simulator
