// The etcd v3 requests and answers this program uses, and their JSON form on
// the server's gateway (keys and values in base64, 64-bit integers as decimal
// strings, fields at their zero value left out). Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qls::net::etcd {

// One stored key as a range or a transaction reads it.
struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;  // 0: not bound to a lease

  bool operator==(const KeyValue&) const = default;
};

// The end of the range of every key that starts with `prefix` ("\0" for an
// empty prefix: every key).
std::string prefix_range_end(std::string_view prefix);

struct RangeRequest {
  std::string key;
  // Absent: `key` alone; otherwise the keys from `key` up to (not with) it.
  std::optional<std::string> range_end;
  std::int64_t limit = 0;  // 0: no limit
};

struct PutRequest {
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

struct DeleteRangeRequest {
  std::string key;
  std::optional<std::string> range_end;
};

using TxnOperation = std::variant<RangeRequest, PutRequest, DeleteRangeRequest>;

// One condition of a transaction on one key; a key that does not exist has
// every revision, its version and its lease at 0.
struct Compare {
  enum class Target { version, create_revision, mod_revision, value, lease };
  enum class Result { equal, greater, less, not_equal };
  std::string key;
  Target target = Target::mod_revision;
  Result result = Result::equal;
  std::int64_t number = 0;  // for every target but value
  std::string value;        // for value
};

struct TxnRequest {
  std::vector<Compare> compare;
  std::vector<TxnOperation> success;
  std::vector<TxnOperation> failure;
};

struct RangeResponse {
  std::int64_t revision = 0;  // the store's revision when it was read
  std::vector<KeyValue> kvs;
  std::int64_t count = 0;  // keys in the range (more than kvs under a limit)
};

struct TxnResponse {
  bool succeeded = false;
  std::int64_t revision = 0;
  // The answer of each range operation of the branch that ran, in order
  // (puts and deletes answer nothing this program reads).
  std::vector<RangeResponse> ranges;
};

struct LeaseGrant {
  std::int64_t id = 0;
  std::int64_t ttl_seconds = 0;
};

// The JSON bodies of the requests.
std::string encode_range(const RangeRequest& request);
std::string encode_put(const PutRequest& request);
std::string encode_delete_range(const DeleteRangeRequest& request);
std::string encode_txn(const TxnRequest& request);
std::string encode_lease_grant(std::int64_t ttl_seconds);
std::string encode_lease_id(std::int64_t id);  // keep-alive, revoke, time-to-live
std::string encode_authenticate(std::string_view name, std::string_view password);

// Readers of successful answers; each throws std::invalid_argument for a body
// that is not the answer it expects (not JSON, a field of the wrong kind, bad
// base64).
RangeResponse decode_range(std::string_view body);
TxnResponse decode_txn(std::string_view body);
std::int64_t decode_revision(std::string_view body);  // put, delete: the header's revision
LeaseGrant decode_lease_grant(std::string_view body);
// The lease's remaining time to live: 0 when the lease is gone. The keep-alive
// answer comes wrapped in {"result": ...}.
std::int64_t decode_lease_keepalive(std::string_view body);
std::string decode_authenticate(std::string_view body);  // the token

// What a failed request's body says: its gRPC status code and message
// (both the unary {"code","message"} and the stream {"error":{...}} forms);
// absent when the body is neither.
struct ServerError {
  int code = 0;
  std::string message;
};
std::optional<ServerError> decode_server_error(std::string_view body);

// gRPC status codes the client acts on.
inline constexpr int GRPC_INVALID_ARGUMENT = 3;
inline constexpr int GRPC_DEADLINE_EXCEEDED = 4;
inline constexpr int GRPC_NOT_FOUND = 5;
inline constexpr int GRPC_PERMISSION_DENIED = 7;
inline constexpr int GRPC_FAILED_PRECONDITION = 9;
inline constexpr int GRPC_UNAVAILABLE = 14;
inline constexpr int GRPC_UNAUTHENTICATED = 16;

}  // namespace qls::net::etcd
