// What the etcd client throws: why a request failed, in the terms a caller
// acts on (try again later, fix the credentials, the lease is gone, a
// refused request), and a message that names the endpoint and the cause.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qls::net::etcd {

enum class EtcdErrorKind {
  // No endpoint gave an answer: unreachable, timed out, TLS refused, or the
  // cluster has no leader or quorum. Trying again later may succeed.
  unavailable,
  // The credentials were refused, or the user may not do this.
  auth,
  // The lease named does not exist (any more).
  lease_not_found,
  // The server refused the request itself (a client fault).
  request,
};

// "unavailable", "auth", "lease_not_found", "request".
std::string_view to_string(EtcdErrorKind kind) noexcept;

class EtcdError : public std::runtime_error {
 public:
  // `message` names the endpoints and the cause; it never holds a secret.
  // `code` is the gRPC status code the server gave, 0 when it gave none.
  EtcdError(EtcdErrorKind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}

  EtcdErrorKind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }

 private:
  EtcdErrorKind kind_;
  int code_;
};

}  // namespace qls::net::etcd
