// A network namespace of a test's own, joined to the machine by a veth pair
// on a private /30 (addresses chosen from the test's process id, so that
// tests running at once do not meet): a process started in it reaches the
// machine only through the pair, and nftables rules inside it can cut that
// path. Everything it made (the namespace, the pair, the rules) goes with
// the object. Needs root.
#pragma once

#include <string>
#include <vector>

namespace qls::test_support {

// True when namespaces can be made here (root, with `ip` and `nft`).
bool network_namespaces_available();

class NetworkNamespace {
 public:
  // Creates the namespace and the pair, addresses and routes; throws
  // std::runtime_error with the failing command when it cannot.
  NetworkNamespace();
  // Deletes the namespace, which takes the pair and its rules with it.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The machine's end of the pair (where servers for the namespace listen)
  // and the namespace's own address.
  const std::string& host_address() const noexcept { return host_address_; }
  const std::string& inside_address() const noexcept { return inside_address_; }

  // `argv` run inside the namespace ("ip netns exec").
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

  // Drops, inside the namespace, every packet to or from these TCP ports of
  // the machine's end: the path to whatever listens there is cut.
  void cut(const std::vector<int>& ports);
  // Removes the rules of cut(): the path is back.
  void restore();

 private:
  std::string name_;
  std::string host_interface_;
  std::string host_address_;
  std::string inside_address_;
  bool cut_ = false;
};

}  // namespace qls::test_support
