/*
 * Builds a network namespace by running `ip` commands and cuts or reopens TCP paths out of it with
 * `nft`. The constructor derives names and addresses from the process id and a serial, then runs
 * the set-up commands in a fixed order; when one throws, it undoes the work and rethrows. cut()
 * loads one nftables table inside the namespace and restore() deletes it, with cut_ recording
 * whether that table is loaded.
 */
#include "support/network_namespace.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "support/child_process.hpp"

namespace qls::test_support {

namespace {

constexpr const char* TABLE = "qls_cut";

// Gives each namespace made by one process its own serial, so that names and interfaces do not
// clash.
std::atomic<int> namespaces_made{0};

void run(const std::vector<std::string>& argv) { run_command(argv); }

}  // namespace

bool network_namespaces_available() {
  return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/ip") &&
         std::filesystem::exists("/usr/sbin/nft");
}

NetworkNamespace::NetworkNamespace() {
  const int pid = ::getpid();
  const int serial = namespaces_made++;
  // 10.213.C.D/30 from the process id: tests running at once differ in it.
  const int c = (pid + serial) % 256;
  const int d = ((pid + serial) / 256) % 64 * 4;
  name_ = fmt::format("qls-fleet-{}-{}", pid, serial);
  // Linux allows 15 characters in an interface name: "qv", up to five digits and "h" take 8, which
  // leaves 7 for the serial.
  host_interface_ = fmt::format("qv{}h{}", pid % 100000, serial);
  const std::string inside_interface = fmt::format("qv{}n{}", pid % 100000, serial);
  host_address_ = fmt::format("10.213.{}.{}", c, d + 1);
  inside_address_ = fmt::format("10.213.{}.{}", c, d + 2);
  run({"ip", "netns", "add", name_});
  try {
    run({"ip", "link", "add", host_interface_, "type", "veth", "peer", "name", inside_interface});
    // Once moved, this end is visible only inside the namespace, so its address and state are set
    // through `ip netns exec`.
    run({"ip", "link", "set", inside_interface, "netns", name_});
    run({"ip", "addr", "add", host_address_ + "/30", "dev", host_interface_});
    run({"ip", "link", "set", host_interface_, "up"});
    run({"ip", "netns", "exec", name_, "ip", "addr", "add", inside_address_ + "/30", "dev",
         inside_interface});
    run({"ip", "netns", "exec", name_, "ip", "link", "set", inside_interface, "up"});
    run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"});
    // Comes last because the kernel accepts the gateway only when an interface that is up has an
    // address in its subnet.
    run({"ip", "netns", "exec", name_, "ip", "route", "add", "default", "via", host_address_});
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the clean-up is repeated here.
    std::system(fmt::format("ip link del '{}' >/dev/null 2>&1; ip netns del '{}' >/dev/null 2>&1",
                            host_interface_, name_)
                    .c_str());
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  // The pair's inside end and the rules live in the namespace and go with
  // it; the machine's end goes with its peer.
  std::system(fmt::format("ip netns del '{}' >/dev/null 2>&1; ip link del '{}' >/dev/null 2>&1",
                          name_, host_interface_)
                  .c_str());
}

std::vector<std::string> NetworkNamespace::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped = {"ip", "netns", "exec", name_};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void NetworkNamespace::cut(const std::vector<int>& ports) {
  // Without this, a second cut() would add its rules to the loaded table and the earlier ports
  // would stay blocked.
  restore();
  const std::string set = fmt::format("{{ {} }}", fmt::join(ports, ", "));
  const std::string rules = fmt::format(
      "table inet {0} {{\n"
      "  chain output {{ type filter hook output priority 0; ip daddr {1} tcp dport {2} drop; }}\n"
      "  chain input {{ type filter hook input priority 0; ip saddr {1} tcp sport {2} drop; }}\n"
      "}}\n",
      TABLE, host_address_, set);
  const std::string file = fmt::format("/tmp/{}.nft", name_);
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + file);
    std::fputs(rules.c_str(), f);
    std::fclose(f);
  }
  run({"ip", "netns", "exec", name_, "nft", "-f", file});
  std::filesystem::remove(file);
  cut_ = true;
}

void NetworkNamespace::restore() {
  // Deleting a table that is not there makes nft fail, so a call without a cut does nothing.
  if (!cut_) return;
  run({"ip", "netns", "exec", name_, "nft", "delete", "table", "inet", TABLE});
  cut_ = false;
}

}  // namespace qls::test_support
