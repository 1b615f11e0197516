// The etcd client against real etcd members: the requests and their answers,
// leases, failover between endpoints (a member killed, paused, or without
// quorum), cancellation, TLS with client certificates and authentication.
#include "net/etcd/etcd_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

#include "support/e2e_environment.hpp"
#include "support/etcd_cluster.hpp"
#include "support/run_coroutine.hpp"
#include "utils/cancellation.hpp"

namespace qls::net::etcd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EtcdCluster;
using test_support::EtcdClusterOptions;
using test_support::run_until_done;
using ::testing::HasSubstr;
using ::testing::Not;

// Blocks the test until the awaitable has finished on io and returns its result. Awaitables are
// lazy, so a request built by a client call is not sent before it gets here. An exception from the
// call comes out of this function, which failure_of relies on.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return run_until_done(io, std::move(task));
}

// The error a call ended with; fails the test when it succeeded.
template <typename T>
EtcdError failure_of(asio::io_context& io, asio::awaitable<T> task) {
  try {
    run_until_done(io, std::move(task));
  } catch (const EtcdError& error) {
    // Only EtcdError is caught: an exception of another type leaves the helper and fails the test
    // on its own.
    return error;
  }
  // ADD_FAILURE marks the test failed but does not return, so a placeholder error follows. Its
  // kind, request, is one that no caller in these tests expects, so their checks on the kind fail
  // as well.
  ADD_FAILURE() << "the call succeeded";
  return EtcdError(EtcdErrorKind::request, 0, "none");
}

// The tests of this suite share one member, and each keeps to its own key names (single/, txn/,
// lease/) so that none sees the keys of another. The io_context is new for each test.
class EtcdClientSingle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<EtcdCluster>(); }
  static void TearDownTestSuite() { cluster_.reset(); }

  EtcdClient client(std::chrono::milliseconds timeout = 5s) {
    return EtcdClient(io_.get_executor(), EtcdClientOptions{.endpoints = cluster_->client_urls(),
                                                            .request_timeout = timeout});
  }

  static std::unique_ptr<EtcdCluster> cluster_;
  asio::io_context io_;
};
std::unique_ptr<EtcdCluster> EtcdClientSingle::cluster_;

TEST_F(EtcdClientSingle, PutsRangesAndDeletesKeysOfAnyBytes) {
  EtcdClient c = client();
  // The explicit length keeps the zero byte, where a plain C string would end: 7 bytes of
  // "single/", the zero byte, 0xff and the 4 bytes of " key" make 13.
  const std::string key("single/\x00\xff key", 13);
  // 15 bytes are written out, the last of them zero; length 16 also takes in the literal's
  // terminator, so the value ends in two zero bytes. Both must survive the trip.
  const std::string value("{\"json\":\"\xc3\xa9\"}\n\x00", 16);
  const std::int64_t written = run(io_, c.put({.key = key, .value = value}));
  run(io_, c.put({.key = "single/other", .value = "2"}));
  // A neighbour for the prefix checks: etcd ranges exclude their end, which for "single/" is
  // "single0", and "singlf" sorts after that.
  run(io_, c.put({.key = "singlf", .value = "outside the prefix"}));

  const RangeResponse one = run(io_, c.range({.key = key}));
  ASSERT_EQ(one.kvs.size(), 1u);
  EXPECT_EQ(one.kvs[0].key, key);
  EXPECT_EQ(one.kvs[0].value, value);
  // For a key written once, creation and last change are the same revision and the version is 1. A
  // second put to this key before the range would break all three checks.
  EXPECT_EQ(one.kvs[0].create_revision, written);
  EXPECT_EQ(one.kvs[0].mod_revision, written);
  EXPECT_EQ(one.kvs[0].version, 1);
  // The two puts that followed each raised the store's revision by one, hence at least written +
  // 2. The response carries the revision of the store, not that of the key.
  EXPECT_GE(one.revision, written + 2);

  const RangeResponse prefix =
      run(io_, c.range({.key = "single/", .range_end = prefix_range_end("single/")}));
  EXPECT_EQ(prefix.count, 2);
  ASSERT_EQ(prefix.kvs.size(), 2u);
  // Keys come back in byte order, so the zero byte after the slash puts this key ahead of the "o"
  // of "single/other".
  EXPECT_EQ(prefix.kvs[0].key, key);
  EXPECT_EQ(prefix.kvs[1].key, "single/other");

  run(io_, c.delete_range({.key = "single/", .range_end = prefix_range_end("single/")}));
  EXPECT_TRUE(run(io_, c.range({.key = key})).kvs.empty());
  EXPECT_EQ(run(io_, c.range({.key = "singlf"})).kvs.size(), 1u);
}

TEST_F(EtcdClientSingle, TransactionsCompareAndAnswerTheBranchThatRan) {
  EtcdClient c = client();
  const std::string key = "txn/lock";
  const auto create_once = [&](const std::string& value) {
    // A create revision of 0 means that the key does not exist, so the put runs only for the first
    // caller; a later one gets the current holder from the failure branch.
    return c.txn({.compare = {{.key = key,
                               .target = Compare::Target::create_revision,
                               .result = Compare::Result::equal,
                               .number = 0}},
                  .success = {PutRequest{.key = key, .value = value}},
                  .failure = {RangeRequest{.key = key}}});
  };
  const TxnResponse created = run(io_, create_once("first"));
  EXPECT_TRUE(created.succeeded);
  // A put adds no entry to ranges; only the range requests of the branch that ran do.
  EXPECT_TRUE(created.ranges.empty());
  const TxnResponse refused = run(io_, create_once("second"));
  EXPECT_FALSE(refused.succeeded);
  ASSERT_EQ(refused.ranges.size(), 1u);
  ASSERT_EQ(refused.ranges[0].kvs.size(), 1u);
  EXPECT_EQ(refused.ranges[0].kvs[0].value, "first");
  const std::int64_t revision = refused.ranges[0].kvs[0].mod_revision;
  // The refused transaction wrote nothing, so the key still carries the revision of the
  // transaction that created it.
  EXPECT_EQ(revision, created.revision);

  // A write fenced on the revision last seen: the first succeeds, a second
  // with the same (now stale) revision does not.
  const auto fenced_write = [&](const std::string& value) {
    // The value is "first" and later "moved", never "never", so the second comparison holds both
    // times and the revision alone decides. The range comes after the put in the same transaction
    // and so reads the value just written.
    return c.txn(
        {.compare = {{.key = key, .target = Compare::Target::mod_revision, .number = revision},
                     {.key = key,
                      .target = Compare::Target::value,
                      .result = Compare::Result::not_equal,
                      .value = "never"}},
         .success = {PutRequest{.key = key, .value = value}, RangeRequest{.key = key}}});
  };
  const TxnResponse moved = run(io_, fenced_write("moved"));
  EXPECT_TRUE(moved.succeeded);
  ASSERT_EQ(moved.ranges.size(), 1u);
  EXPECT_EQ(moved.ranges[0].kvs.at(0).value, "moved");
  EXPECT_FALSE(run(io_, fenced_write("stale")).succeeded);
  EXPECT_EQ(run(io_, c.range({.key = key})).kvs.at(0).value, "moved");
}

TEST_F(EtcdClientSingle, LeasesKeepKeysAliveUntilRevokedAndReportWhenGone) {
  EtcdClient c = client();
  const LeaseGrant lease = run(io_, c.lease_grant(30));
  EXPECT_NE(lease.id, 0);
  EXPECT_EQ(lease.ttl_seconds, 30);
  run(io_, c.put({.key = "lease/held", .value = "x", .lease = lease.id}));
  EXPECT_EQ(run(io_, c.range({.key = "lease/held"})).kvs.at(0).lease, lease.id);
  const std::int64_t ttl = run(io_, c.lease_keepalive(lease.id));
  // A keepalive resets the lease to its full 30 s and answers the time left; the range leaves room
  // for a slow run.
  EXPECT_GT(ttl, 25);
  EXPECT_LE(ttl, 30);

  // Revoking a lease deletes the keys attached to it, so the key goes without a delete request.
  run(io_, c.lease_revoke(lease.id));
  EXPECT_TRUE(run(io_, c.range({.key = "lease/held"})).kvs.empty());
  // A keepalive for a lease that is gone is answered with 0 and not with an error, so a caller has
  // to check the number. A put naming that lease, below, does fail.
  EXPECT_EQ(run(io_, c.lease_keepalive(lease.id)), 0);
  run(io_, c.lease_revoke(lease.id));  // already gone: no error

  const EtcdError unknown =
      failure_of(io_, c.put({.key = "lease/x", .value = "y", .lease = lease.id}));
  EXPECT_EQ(unknown.kind(), EtcdErrorKind::lease_not_found) << unknown.what();
  EXPECT_THAT(unknown.what(), HasSubstr("lease not found"));
}

TEST_F(EtcdClientSingle, ACancelledRequestEndsAtOnce) {
  // The only member is stopped and the time-out is 30 s, so an end within 5 s can come from the
  // cancellation alone.
  cluster_->pause(0);
  EtcdClient c = client(30s);
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(io_, c.range({.key = "paused"}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   outcome = e;
                   done = true;
                 }));
  // The delay lets the request get under way first, so that a pending operation is cancelled and
  // not a coroutine that has yet to start.
  asio::steady_timer soon(io_, 100ms);
  soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  while (!done) io_.run_one();
  // Resumed before the checks, as the member is shared with the other tests of the suite.
  cluster_->resume(0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(utils::is_cancellation(outcome));
}

// Three members, so that one can be lost with quorum kept and two cannot. The tests kill and pause
// members of this shared cluster, and TearDown puts all three back for the next one.
class EtcdClientFailover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<EtcdCluster>(EtcdClusterOptions{.members = 3});
  }
  static void TearDownTestSuite() { cluster_.reset(); }
  void TearDown() override {
    // All members are started before any is waited for: after a test that killed all three, the
    // first one alone would have no quorum and could not become healthy.
    for (int i = 0; i < 3; ++i) {
      cluster_->resume(i);
      if (!cluster_->running(i)) cluster_->start(i);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster_->wait_healthy(i)) << cluster_->diagnostics();
  }

  EtcdClient client(std::chrono::milliseconds timeout) {
    return EtcdClient(io_.get_executor(), EtcdClientOptions{.endpoints = cluster_->client_urls(),
                                                            .request_timeout = timeout});
  }

  static std::unique_ptr<EtcdCluster> cluster_;
  asio::io_context io_;
};
std::unique_ptr<EtcdCluster> EtcdClientFailover::cluster_;

TEST_F(EtcdClientFailover, AKilledOrPausedMemberPassesRequestsToTheNext) {
  // The two followers first, so that losing them leaves the leader (no
  // election to wait for).
  const int leader = cluster_->wait_for_leader().value();
  // With member 1 as leader, for example, the order is 0, 2, 1.
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    if (i != leader) order.push_back(i);
  order.push_back(leader);
  std::vector<std::string> endpoints;
  for (int i : order) endpoints.push_back(cluster_->client_url(i));
  EtcdClient c(io_.get_executor(), {.endpoints = endpoints, .request_timeout = 2s});
  run(io_, c.put({.key = "failover/a", .value = "1"}));
  EXPECT_EQ(c.preferred_endpoint(), endpoints[0]);

  cluster_->kill(order[0]);
  run(io_, c.put({.key = "failover/a", .value = "2"}));
  EXPECT_EQ(c.preferred_endpoint(), endpoints[1]);
  // Brought back before the next member is paused: two of three must be up, or the leader could
  // not answer the range below either.
  cluster_->start(order[0]);
  ASSERT_TRUE(cluster_->wait_healthy(order[0]));

  // A paused member accepts connections but never answers: its time-out
  // passes the request on.
  cluster_->pause(order[1]);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io_, c.range({.key = "failover/a"})).kvs.at(0).value, "2");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  // The search goes on from the preferred endpoint and does not start over: endpoints[0] is
  // healthy again, yet the request passes from endpoints[1] to endpoints[2].
  EXPECT_EQ(c.preferred_endpoint(), endpoints[2]);
}

TEST_F(EtcdClientFailover, WithoutQuorumEveryEndpointFailsAndTheErrorNamesEach) {
  EtcdClient c = client(500ms);
  // Member 0 still runs and accepts connections, but one of three cannot commit a write. Its URL
  // must therefore appear in the error beside those of the two dead members.
  cluster_->kill(1);
  cluster_->kill(2);
  const EtcdError write = failure_of(io_, c.put({.key = "quorum/a", .value = "1"}));
  EXPECT_EQ(write.kind(), EtcdErrorKind::unavailable) << write.what();
  for (const auto& url : cluster_->client_urls()) EXPECT_THAT(write.what(), HasSubstr(url));

  // With the last member gone no connection succeeds at all, so the error now has to show
  // connection failures and the path of the request.
  cluster_->kill(0);
  const EtcdError none = failure_of(io_, c.lease_grant(5));
  EXPECT_EQ(none.kind(), EtcdErrorKind::unavailable);
  EXPECT_THAT(none.what(), HasSubstr("No etcd endpoint answered /v3/lease/grant: "));
  EXPECT_THAT(none.what(), HasSubstr("connect_error"));
}

// One cluster over TLS that asks for client certificates and has
// authentication on, with a user allowed under "app/" only.
class EtcdClientSecured : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& certs = e2e::test_certs_dir();
    // etcd's gateway refuses a client certificate that has a common name.
    client_certs_ = std::make_unique<test_support::TempDir>("qls-etcd-client");
    client_cert_ = client_certs_->path() / "client.pem";
    client_key_ = client_certs_->path() / "client.key";
    const fs::path server_cert = client_certs_->path() / "server.pem";
    const fs::path server_key = client_certs_->path() / "server.key";
    // The server certificate is also marked for client use because etcd's gateway presents it when
    // it calls the member's own gRPC port. The address in it has to match the one that clients
    // connect to.
    test_support::make_certificate(certs / "ca.pem", certs / "ca.key", "/O=etcd",
                                   "serverAuth,clientAuth", "IP:127.0.0.1", server_cert,
                                   server_key);
    test_support::make_certificate(certs / "ca.pem", certs / "ca.key", "/O=quvela-log-sync",
                                   "clientAuth", "", client_cert_, client_key_);
    cluster_ = std::make_unique<EtcdCluster>(
        EtcdClusterOptions{.tls = EtcdClusterOptions::Tls{.ca_file = certs / "ca.pem",
                                                          .cert_file = server_cert,
                                                          .key_file = server_key,
                                                          .client_cert_auth = true,
                                                          .client_cert_file = client_cert_,
                                                          .client_key_file = client_key_}});
    cluster_->etcdctl({"user", "add", "root:root-pw-1"});
    cluster_->etcdctl({"user", "add", "app:app-pw-2"});
    cluster_->etcdctl({"role", "add", "app"});
    cluster_->etcdctl({"role", "grant-permission", "app", "--prefix=true", "readwrite", "app/"});
    cluster_->etcdctl({"user", "grant-role", "app", "app"});
    // Authentication goes on last: etcd wants the root user to exist first, and the commands above
    // carry no credentials, which they would need from here on.
    cluster_->etcdctl({"auth", "enable"});
  }
  static void TearDownTestSuite() {
    // The cluster goes before the directory that holds its certificate and key files.
    cluster_.reset();
    client_certs_.reset();
  }

  EtcdClientOptions options(std::optional<std::string> password = "app-pw-2") {
    const auto& certs = e2e::test_certs_dir();
    return EtcdClientOptions{.endpoints = cluster_->client_urls(),
                             .ca_file = (certs / "ca.pem").string(),
                             .cert_file = client_cert_.string(),
                             .key_file = client_key_.string(),
                             .username = "app",
                             .password = std::move(password),
                             .request_timeout = 3s};
  }

  static std::unique_ptr<test_support::TempDir> client_certs_;
  static std::filesystem::path client_cert_;
  static std::filesystem::path client_key_;
  static std::unique_ptr<EtcdCluster> cluster_;
  asio::io_context io_;
};
std::unique_ptr<test_support::TempDir> EtcdClientSecured::client_certs_;
std::filesystem::path EtcdClientSecured::client_cert_;
std::filesystem::path EtcdClientSecured::client_key_;
std::unique_ptr<EtcdCluster> EtcdClientSecured::cluster_;

TEST_F(EtcdClientSecured, AuthenticatesOverMutualTlsWithinTheUsersPermissions) {
  EtcdClient c(io_.get_executor(), options());
  run(io_, c.put({.key = "app/k", .value = "v"}));
  EXPECT_EQ(run(io_, c.range({.key = "app/k"})).kvs.at(0).value, "v");
  // The login is valid and only the key lies outside "app/", so etcd answers with a refusal,
  // reported as auth and not as an endpoint that is unavailable.
  const EtcdError outside = failure_of(io_, c.put({.key = "other/k", .value = "v"}));
  EXPECT_EQ(outside.kind(), EtcdErrorKind::auth) << outside.what();
  EXPECT_THAT(outside.what(), HasSubstr("permission denied"));
}

TEST_F(EtcdClientSecured, RefusalsNameTheirCauseAndNoSecret) {
  {
    EtcdClient c(io_.get_executor(), options("wrong-pw-3"));
    const EtcdError e = failure_of(io_, c.range({.key = "app/k"}));
    EXPECT_EQ(e.kind(), EtcdErrorKind::auth);
    EXPECT_THAT(e.what(), HasSubstr("authentication failed"));
    EXPECT_THAT(e.what(), Not(HasSubstr("wrong-pw-3")));
  }
  {
    // Without a client certificate the TLS connection is refused before etcd looks at any user, so
    // the failure counts as unavailable although the password is right.
    EtcdClientOptions o = options();
    o.cert_file.reset();
    o.key_file.reset();
    EtcdClient c(io_.get_executor(), o);
    const EtcdError e = failure_of(io_, c.range({.key = "app/k"}));
    EXPECT_EQ(e.kind(), EtcdErrorKind::unavailable) << e.what();
    EXPECT_THAT(e.what(), Not(HasSubstr("app-pw-2")));
  }
  {
    // Here the client is the one that refuses: the server's certificate was not issued by this CA,
    // so verification fails during the handshake, before a request is sent.
    EtcdClientOptions o = options();
    o.ca_file = (e2e::test_certs_dir() / "unknown-ca.pem").string();
    EtcdClient c(io_.get_executor(), o);
    const EtcdError e = failure_of(io_, c.range({.key = "app/k"}));
    EXPECT_EQ(e.kind(), EtcdErrorKind::unavailable);
    EXPECT_THAT(e.what(), HasSubstr("certificate_verify_error"));
  }
}

}  // namespace
}  // namespace qls::net::etcd
