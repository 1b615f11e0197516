// The simulated service without its sockets: it turns one HTTP request into
// an answer (or a decision to drop the connection), holding the records,
// the queued faults and the statistics.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "endpoint_type.hpp"
#include "http_message.hpp"
#include "record_store.hpp"
#include "request_checks.hpp"

namespace qls::simulator {

// Records given at start-up, restored by a reset.
struct DataSetup {
  std::array<std::uint64_t, 4> generated{};  // generated records per type
  Micros base_time = 0;                      // createdAt of generated record 0
  Micros step = MICROS_PER_SECOND;           // between generated records
  std::vector<std::pair<EndpointType, std::string>>
      data_files;  // JSONL files, added after the generated
};

// A scripted misbehaviour for the next request(s) of one endpoint type.
struct Fault {
  int after = 0;  // requests let through before it applies
  int times = 1;  // consecutive requests it applies to
  int delay_ms = 0;
  bool close = false;
  std::optional<int> status;
  std::optional<std::string> retry_after;
  std::optional<std::string> body;  // exact error body; otherwise one made for the status
  std::optional<std::string> exception;
  std::optional<long long> code;
  std::optional<std::string> error_message;
  bool repeat_cursor = false;
  bool endless_body = false;               // a 200 answer whose chunked body never ends
  std::optional<std::string> next_cursor;  // named by the page instead of its own
  // A 200 page of this many copies of `filler_record` (JSON text) instead of records.
  std::optional<long long> filler_records;
  std::string filler_record = "0";
  int drip_ms = 0;  // the answer's body written a byte at a time, one per interval
};

// What the connection does with a request: wait `delay_ms`, then write the response, or close the
// connection without a word when there is none.
struct Outcome {
  std::optional<HttpResponse> response;
  int delay_ms = 0;
  // Instead of `response`: a 200 head, then body chunks until the client goes away.
  bool endless_body = false;
  // The response's body is written a byte at a time, one per this many milliseconds.
  int drip_ms = 0;
};

class Simulator {
 public:
  // Loads the start-up records; throws std::runtime_error naming a file or record that cannot be
  // used.
  Simulator(Credentials credentials, Micros max_clock_skew, DataSetup setup);

  // Answers a request. With `control_only`, only the control paths are served (the plain HTTP
  // port).
  Outcome handle(const HttpRequest& request, bool control_only);

  // Connection events of the HTTPS port, for the statistics.
  void on_tls_connection() { ++stats_.tls_connections; }
  void on_tls_handshake_failure() { ++stats_.tls_handshake_failures; }

 private:
  struct Stats {
    std::uint64_t tls_connections = 0;
    std::uint64_t tls_handshake_failures = 0;
    std::array<std::uint64_t, 4> requests{};
    std::array<std::uint64_t, 4> pages{};
    std::array<std::uint64_t, 4> records_served{};
    std::uint64_t faults_applied = 0;
    std::uint64_t unauthorized = 0;
    std::uint64_t bad_request = 0;
    std::uint64_t not_found = 0;
    std::uint64_t method_not_allowed = 0;
  };
  struct LoggedRequest {
    EndpointType endpoint;
    std::string body;
    int status;
    std::size_t records;
  };

  Outcome handle_log_request(const HttpRequest& request, EndpointType type);
  std::optional<Fault> take_fault(EndpointType type);
  HttpResponse render_page(EndpointType type, const LogQueryBody& query, const Fault* fault,
                           std::size_t& served);
  HttpResponse handle_control(const HttpRequest& request);
  std::string stats_json() const;
  std::string requests_json() const;
  void load_setup();
  void generate(EndpointType type, std::uint64_t count);
  void log_request(EndpointType type, const HttpRequest& request, int status, std::size_t records);

  Credentials credentials_;
  Micros max_clock_skew_;
  DataSetup setup_;
  std::array<RecordList, 4> records_;
  std::array<std::uint64_t, 4> generated_{};
  std::array<std::deque<Fault>, 4> faults_;
  Stats stats_;
  std::deque<LoggedRequest> request_log_;
};

}  // namespace qls::simulator
