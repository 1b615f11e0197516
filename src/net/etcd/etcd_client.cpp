/*
 * Sends key-value and lease operations to etcd as HTTP POSTs, moving through a list of endpoints
 * until one answers. A public method encodes its request and hands it to Impl::call, which walks
 * the endpoints; call_once logs in first when a user name is set and no token is held, and post
 * does the HTTP exchange. An answer other than 200 goes through judge_error, whose outcome decides
 * whether call moves on or throws. The token and the preferred endpoint are shared by concurrent
 * calls and can change whenever a call is suspended, so calls belong on the client's executor.
 */
#include "net/etcd/etcd_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "net/http/http_client.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"

namespace qls::net::etcd {

namespace asio = boost::asio;

std::string_view to_string(EtcdErrorKind kind) noexcept {
  switch (kind) {
    case EtcdErrorKind::unavailable:
      return "unavailable";
    case EtcdErrorKind::auth:
      return "auth";
    case EtcdErrorKind::lease_not_found:
      return "lease_not_found";
    case EtcdErrorKind::request:
      break;
  }
  // Placed after the switch so that a value outside the enumerators also yields a string.
  return "request";
}

namespace {

const utils::Logger& logger() {
  static const utils::Logger instance = utils::get_logger("net.etcd");
  return instance;
}

constexpr std::string_view AUTHENTICATE_PATH = "/v3/auth/authenticate";

// What one endpoint's answer means for the request.
enum class Outcome { answered, try_next, refused };

// Attempts are also built positionally, as in {Outcome::try_next, {}, {}, 0, cause}, so reordering
// the fields would silently change what those lines set.
struct Attempt {
  Outcome outcome = Outcome::answered;
  std::string body;      // answered
  EtcdErrorKind kind{};  // refused
  int code = 0;          // refused, or the server's code for try_next
  std::string cause;     // try_next, refused
  bool stale_token = false;
};

bool holds(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A server's error answer, sorted into what the client does next.
Attempt judge_error(int status, const std::string& body) {
  Attempt a;
  const auto error = decode_server_error(body);
  // 0 stands for an answer without a decodable etcd error; the HTTP status and the message then
  // decide alone. A 503 with an HTML body, for instance, gets code 0 and still becomes try_next
  // through status >= 500.
  const int code = error ? error->code : 0;
  const std::string message =
      error && !error->message.empty()
          ? error->message
          : fmt::format("HTTP status {} {}", status, utils::sanitize_log_text(body.substr(0, 200)));
  a.code = code;
  a.cause = utils::sanitize_log_text(message);
  a.outcome = Outcome::refused;
  // The order of the tests matters. This case shares its code with the general authentication
  // branch below, which would report it without stale_token, and call would then give up instead
  // of logging in again.
  if (code == GRPC_UNAUTHENTICATED && holds(message, "invalid auth token")) {
    a.kind = EtcdErrorKind::auth;
    a.stale_token = true;
  } else if (code == GRPC_NOT_FOUND && holds(message, "lease not found")) {
    a.kind = EtcdErrorKind::lease_not_found;
  } else if (code == GRPC_UNAVAILABLE || code == GRPC_DEADLINE_EXCEEDED || status >= 500 ||
             holds(message, "no leader") || holds(message, "leader changed") ||
             holds(message, "request timed out")) {
    // A member that cannot serve now (no leader, no quorum, stopping): another may.
    a.outcome = Outcome::try_next;
  } else if (code == GRPC_UNAUTHENTICATED || code == GRPC_PERMISSION_DENIED ||
             holds(message, "authentication failed") || holds(message, "user name is empty") ||
             holds(message, "authentication is not enabled") ||
             holds(message, "user name not found") || holds(message, "permission denied")) {
    a.kind = EtcdErrorKind::auth;
  } else {
    a.kind = EtcdErrorKind::request;
  }
  return a;
}

}  // namespace

class EtcdClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, EtcdClientOptions options)
      : options_(std::move(options)),
        http_(std::move(executor), http::HttpClientOptions{.ca_file = options_.ca_file,
                                                           .client_cert_file = options_.cert_file,
                                                           .client_key_file = options_.key_file}) {
    if (options_.endpoints.empty())
      throw std::invalid_argument("An etcd client needs at least one endpoint.");
    for (auto& endpoint : options_.endpoints)
      while (endpoint.ends_with('/')) endpoint.pop_back();
  }

  // The index is in range because the constructor refuses an empty list, the list keeps its size
  // afterwards, and preferred_ only takes values reduced modulo that size.
  const std::string& preferred_endpoint() const noexcept { return options_.endpoints[preferred_]; }

  void close() noexcept { http_.close(); }

  // The body of the first successful answer to POST `path`.
  asio::awaitable<std::string> call(std::string_view path, std::string body) {
    std::vector<std::string> failures;
    const std::size_t count = options_.endpoints.size();
    // A snapshot, because another call may change preferred_ while this one is suspended; a moving
    // start could skip one endpoint and try another twice. With three endpoints and first = 2 the
    // order is 2, 0, 1.
    const std::size_t first = preferred_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t index = (first + i) % count;
      const std::string& endpoint = options_.endpoints[index];
      Attempt attempt = co_await call_once(endpoint, path, body);
      // Without a user name there is nothing to log in with, so the refusal stands.
      if (attempt.outcome == Outcome::refused && attempt.stale_token && options_.username) {
        token_.reset();  // an expired token: once more with a fresh one
        // With the token gone, call_once authenticates at this same endpoint before resending.
        // This happens once per endpoint; a second refusal falls through to the throw below.
        attempt = co_await call_once(endpoint, path, body);
      }
      if (attempt.outcome == Outcome::answered) {
        if (preferred_ != index) {
          logger().info("etcd endpoint in use: endpoint={}", endpoint);
          preferred_ = index;
        }
        co_return std::move(attempt.body);
      }
      // A refusal ends the loop at once: it concerns the request or the credentials, not the state
      // of this one endpoint.
      if (attempt.outcome == Outcome::refused)
        throw EtcdError(attempt.kind, attempt.code,
                        fmt::format("etcd refused {} at {}: {}", path, endpoint, attempt.cause));
      logger().debug("etcd endpoint failed: endpoint={} path={} error={}", endpoint, path,
                     attempt.cause);
      failures.push_back(fmt::format("{}: {}", endpoint, attempt.cause));
    }
    // Reached only when each endpoint gave try_next. Their separate codes are not kept, hence 0;
    // the joined causes tell them apart.
    throw EtcdError(
        EtcdErrorKind::unavailable, 0,
        fmt::format("No etcd endpoint answered {}: {}", path, fmt::join(failures, "; ")));
  }

 private:
  // One endpoint: authenticates first when a user is configured and no
  // token is held.
  asio::awaitable<Attempt> call_once(const std::string& endpoint, std::string_view path,
                                     const std::string& body) {
    if (options_.username && !token_) {
      Attempt auth = co_await post(
          endpoint, AUTHENTICATE_PATH,
          encode_authenticate(*options_.username, options_.password.value_or("")), false);
      if (auth.outcome != Outcome::answered) {
        // A login refused for an unclassified reason is still a login problem to the caller,
        // whatever operation was being attempted.
        if (auth.outcome == Outcome::refused && auth.kind == EtcdErrorKind::request)
          auth.kind = EtcdErrorKind::auth;
        // Keeps call from dropping the token and repeating a login that has just been refused.
        auth.stale_token = false;
        auth.cause = "authentication failed: " + auth.cause;
        co_return auth;
      }
      try {
        token_ = decode_authenticate(auth.body);
      } catch (const std::invalid_argument& error) {
        // An unreadable login answer counts against this endpoint only, so the next one gets a
        // chance.
        co_return Attempt{Outcome::try_next, {}, {}, 0, error.what()};
      }
    }
    co_return co_await post(endpoint, path, body, options_.username.has_value());
  }

  asio::awaitable<Attempt> post(const std::string& endpoint, std::string_view path,
                                std::string body, bool with_token) {
    http::HttpRequest request{.method = "POST",
                              .url = endpoint + std::string(path),
                              .headers = {{"Content-Type", "application/json"}},
                              .payload = std::move(body)};
    if (with_token && token_) request.headers.emplace_back("Authorization", *token_);
    std::optional<http::HttpResponse> response;
    std::string transport_failure;
    try {
      // Only transport errors become a failed attempt. Other exceptions, such as the one for a
      // cancelled coroutine, leave call without trying further endpoints.
      response.emplace(co_await http_.send(std::move(request), options_.request_timeout));
    } catch (const http::HttpTransportError& error) {
      transport_failure =
          fmt::format("{} ({})", utils::sanitize_log_text(error.what()), error.type_name());
    }
    if (!response) co_return Attempt{Outcome::try_next, {}, {}, 0, std::move(transport_failure)};
    // Only 200 counts as success; any other status, even another 2xx, is judged as an error.
    if (response->status_code() == 200)
      co_return Attempt{Outcome::answered, std::move(*response).take_body()};
    co_return judge_error(response->status_code(), response->body());
  }

  // Must stay declared before http_: members are initialized in declaration order, and http_ reads
  // its TLS files from options_ after the constructor argument has been moved away.
  EtcdClientOptions options_;
  http::HttpClient http_;
  // Empty until the first login and again after a stale token; one token serves all endpoints.
  std::optional<std::string> token_;
  std::size_t preferred_ = 0;
};

namespace {

// The answer read by `decode`; an answer this client cannot read counts as a
// refused request.
template <typename Decode>
auto read_answer(const std::string& body, std::string_view path, Decode decode) {
  // The endpoint has already accepted the request by now, so a decoding failure is reported rather
  // than sent on to another endpoint.
  try {
    return decode(body);
  } catch (const std::invalid_argument& error) {
    throw EtcdError(EtcdErrorKind::request, 0,
                    fmt::format("etcd answered {} unreadably: {}", path, error.what()));
  }
}

}  // namespace

EtcdClient::EtcdClient(asio::any_io_executor executor, EtcdClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Calls in flight hold their own reference to Impl, so it may outlive this object; closing makes
// them end instead of running on.
EtcdClient::~EtcdClient() { impl_->close(); }

asio::awaitable<RangeResponse> EtcdClient::range(RangeRequest request) {
  // The local copy keeps Impl alive across the suspension if the client is destroyed meanwhile. It
  // is taken when the coroutine starts running, which for an Asio awaitable is when it is awaited,
  // so the client must still exist then. The other operations do the same.
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/kv/range", encode_range(request));
  co_return read_answer(body, "/v3/kv/range", decode_range);
}

asio::awaitable<std::int64_t> EtcdClient::put(PutRequest request) {
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/kv/put", encode_put(request));
  co_return read_answer(body, "/v3/kv/put", decode_revision);
}

asio::awaitable<std::int64_t> EtcdClient::delete_range(DeleteRangeRequest request) {
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/kv/deleterange", encode_delete_range(request));
  co_return read_answer(body, "/v3/kv/deleterange", decode_revision);
}

asio::awaitable<TxnResponse> EtcdClient::txn(TxnRequest request) {
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/kv/txn", encode_txn(request));
  co_return read_answer(body, "/v3/kv/txn", decode_txn);
}

asio::awaitable<LeaseGrant> EtcdClient::lease_grant(std::int64_t ttl_seconds) {
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/lease/grant", encode_lease_grant(ttl_seconds));
  co_return read_answer(body, "/v3/lease/grant", decode_lease_grant);
}

asio::awaitable<std::int64_t> EtcdClient::lease_keepalive(std::int64_t id) {
  auto impl = impl_;
  const std::string body = co_await impl->call("/v3/lease/keepalive", encode_lease_id(id));
  co_return read_answer(body, "/v3/lease/keepalive", decode_lease_keepalive);
}

asio::awaitable<void> EtcdClient::lease_revoke(std::int64_t id) {
  auto impl = impl_;
  std::exception_ptr failure;
  try {
    co_await impl->call("/v3/lease/revoke", encode_lease_id(id));
  } catch (const EtcdError& error) {
    // A missing lease leaves failure null and the call returns normally, so revoking twice is
    // harmless; other kinds are rethrown below with their original type and details.
    if (error.kind() != EtcdErrorKind::lease_not_found) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

const std::string& EtcdClient::preferred_endpoint() const noexcept {
  return impl_->preferred_endpoint();
}

void EtcdClient::close() noexcept { impl_->close(); }

}  // namespace qls::net::etcd
