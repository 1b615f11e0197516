// An etcd v3 client over the JSON gateway of the members' client port, on
// the program's HTTP client and event loop: ranges, puts, deletes,
// transactions and leases, with user name and password authentication, TLS
// and failover between the configured endpoints. Logs to
// "quvelalogsync.net.etcd".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/etcd/etcd_error.hpp"
#include "net/etcd/etcd_messages.hpp"

namespace qls::net::etcd {

struct EtcdClientOptions {
  // Client URLs "http://host:port" or "https://host:port"; at least one.
  std::vector<std::string> endpoints;
  // For https endpoints: the CA file trusted in place of the system's roots,
  // and a client certificate with its key (both or neither).
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // etcd authentication; the password is never written anywhere.
  std::optional<std::string> username;
  std::optional<std::string> password;
  // The longest one endpoint may take to connect, or between two pieces of
  // its answer, before the next endpoint is tried.
  std::chrono::milliseconds request_timeout{5000};
};

// Every call must be awaited on the client's executor; calls may run
// concurrently. A call tries the endpoint that answered last first, then
// each other endpoint once: an endpoint that cannot be reached, times out, or
// answers that it has no leader or is unavailable passes the request on.
// Throws EtcdError (kind unavailable when no endpoint answered, naming each
// endpoint's failure); a cancellation of the awaiting coroutine abandons the
// request and throws boost::system::system_error (operation_aborted).
class EtcdClient {
 public:
  // Connects nothing yet. Throws std::invalid_argument without endpoints.
  EtcdClient(boost::asio::any_io_executor executor, EtcdClientOptions options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  boost::asio::awaitable<RangeResponse> range(RangeRequest request);
  // The revision of the write.
  boost::asio::awaitable<std::int64_t> put(PutRequest request);
  boost::asio::awaitable<std::int64_t> delete_range(DeleteRangeRequest request);
  boost::asio::awaitable<TxnResponse> txn(TxnRequest request);

  // A new lease of `ttl_seconds`.
  boost::asio::awaitable<LeaseGrant> lease_grant(std::int64_t ttl_seconds);
  // Renews the lease once; returns its time to live from now, 0 when it no
  // longer exists (expired or revoked).
  boost::asio::awaitable<std::int64_t> lease_keepalive(std::int64_t id);
  // Ends the lease and deletes every key bound to it; a lease already gone
  // is not an error.
  boost::asio::awaitable<void> lease_revoke(std::int64_t id);

  // The endpoint the next call tries first.
  const std::string& preferred_endpoint() const noexcept;

  // Abandons requests in flight; idempotent, the destructor calls it.
  void close() noexcept;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qls::net::etcd
