// A real syslog receiver: rsyslogd with imtcp on a loopback port parses the
// RFC 5424 lines and writes the fields it understood to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>

#include "siem/tcp/tcp_log_sender.hpp"
#include "support/rsyslog_server.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
using config::QuvelaEndpointTypeConfig;
using T = QuvelaEndpointTypeConfig;

// imtcp on the server's private port, each message written as the fields
// rsyslog parsed from it.
test_support::RsyslogServer start_rsyslog() {
  // `{port}` is left for the server to fill in. The second argument is the output template: ten
  // fields joined by pipes, with %msg% last because a CEF message contains pipes of its own.
  return test_support::RsyslogServer(
      "module(load=\"imtcp\")\n"
      "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{port}\" ruleset=\"siem\")",
      "%pri%|%syslogseverity%|%syslogfacility%|%timereported:::date-rfc3339%|%hostname%|"
      "%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n");
}

using Send = std::tuple<TcpLogSender*, T, const char*>;

// Each send is awaited before the next begins, and an exception leaves the remaining ones unsent.
// The vector is taken by reference and must live until the io_context has run out of work.
asio::awaitable<void> send_all(const std::vector<Send>& sends) {
  for (const auto& send : sends) {
    // One record per batch, because the endpoint type, which shows up as the MSGID field, is set
    // for the batch as a whole.
    const auto batch = LogBatch::from_records(
        std::string("job-1"), std::get<1>(send),
        std::vector<utils::json::Value>{utils::json::parse(std::get<2>(send))});
    co_await std::get<0>(send)->send_log_batch(batch);
  }
}

TEST(RsyslogReceiverTest, ParsesEveryFieldOfRfc5424Lines) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  test_support::RsyslogServer receiver(start_rsyslog());
  ASSERT_TRUE(receiver.wait_listening()) << receiver.diagnostics();

  // The host name is fixed so that the expected HOSTNAME field doesn't depend on the machine
  // running the test.
  const auto json_sender =
      create_log_sender({"127.0.0.1", receiver.port(), config::TcpTargetSettings{},
                         config::TargetFormat::JSON, config::TargetEnvelope::RFC5424},
                        {}, DEFAULT_CONNECTION_TIMEOUT_SECONDS, [] { return "collector01"; });
  const auto cef_sender =
      create_log_sender({"127.0.0.1", receiver.port(), config::TcpTargetSettings{},
                         config::TargetFormat::CEF, config::TargetEnvelope::RFC5424},
                        {}, DEFAULT_CONNECTION_TIMEOUT_SECONDS, [] { return "collector01"; });
  // The tuples hold raw pointers, so both senders must outlive the run. Each record writes
  // createdAt differently: the ones without a zone are read as UTC, and 14:30:45.5+02:00 must
  // arrive as 12:30:45.500Z.
  const std::vector<Send> sends = {
      {json_sender.get(), T::ACTIVITY,
       R"({"id":"1","createdAt":"2024-05-01 12:30:45","event":"User.Update"})"},
      {json_sender.get(), T::AUDIT,
       R"({"id":"2","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete"})"},
      {cef_sender.get(), T::AUTHENTICATION,
       R"({"id":"3","createdAt":"2024-05-01T14:30:45.5+02:00","status":"DENIED"})"},
      {cef_sender.get(), T::PHONE,
       R"({"id":"4","createdAt":"2024-05-01 08:00:00","status":"delivered"})"},
  };
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, send_all(sends), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // A failed send would leave wait_lines() waiting for lines that can't come, so the test ends
  // here first.
  ASSERT_FALSE(failure);

  const auto lines = receiver.wait_lines(sends.size());
  // wait_lines() is checked for its count before the comparison, so that a missing line is
  // reported together with the server's diagnostics.
  ASSERT_EQ(lines.size(), sends.size()) << receiver.diagnostics();
  // Arrival order across connections is not guaranteed: compare as a set.
  std::vector<std::string> sorted = lines;
  // PRI comes first in each line and decides the order; the two lines with 132 are then ordered by
  // time, the audit record's .250 before the authentication record's .500.
  std::sort(sorted.begin(), sorted.end());
  // The first three fields must agree: 133 is facility 16 * 8 plus severity 5. CEF's own severity
  // is a separate scale, so the denied login has 4 in the header and 6 in the message. Its `rt` of
  // 1714566645500 is 12:30:45.500Z in milliseconds.
  const std::vector<std::string> expected = {
      R"(132|4|16|2024-05-01T12:30:45.250Z|collector01|quvela-log-sync|-|audit|-|{"id":"2","createdAt":"2024-05-01T12:30:45.250Z","event":"User.Delete"})",
      R"(132|4|16|2024-05-01T12:30:45.500Z|collector01|quvela-log-sync|-|authentication|-|CEF:1|Quvela|Quvela Admin API|-|authentication.DENIED|Quvela authentication DENIED|6|externalId=3 rt=1714566645500 cat=quvela.authentication act=DENIED)",
      R"(133|5|16|2024-05-01T12:30:45.000Z|collector01|quvela-log-sync|-|activity|-|{"id":"1","createdAt":"2024-05-01 12:30:45","event":"User.Update"})",
      R"(134|6|16|2024-05-01T08:00:00.000Z|collector01|quvela-log-sync|-|phone|-|CEF:1|Quvela|Quvela Admin API|-|phone.unknown.unknown.delivered|Quvela phone unknown unknown delivered|3|externalId=4 rt=1714550400000 cat=quvela.phone act=delivered)",
  };
  EXPECT_EQ(sorted, expected);
}

// Octet-counted frames arrive as the messages they hold, also those a
// receiver would otherwise take for a frame length (a record that is a number
// or starts with digits and a space).
TEST(RsyslogReceiverTest, OctetCountedMessagesArriveWhole) {
  if (!test_support::rsyslog_available()) GTEST_SKIP() << "needs root and rsyslogd";
  // No output template is passed here, and the lines read back are then the bare messages.
  test_support::RsyslogServer receiver(
      "module(load=\"imtcp\")\n"
      "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"{port}\" ruleset=\"siem\")");
  ASSERT_TRUE(receiver.wait_listening()) << receiver.diagnostics();
  // Octet counting is asked for explicitly because a TCP target defaults to line feeds. The BARE
  // envelope puts no header before the record, so a message can begin with a digit.
  const auto sender =
      create_log_sender({"127.0.0.1", receiver.port(),
                         config::TcpTargetSettings{config::TargetFraming::OCTET_COUNTING},
                         config::TargetFormat::JSON, config::TargetEnvelope::BARE});
  // An octet-counted frame is the length in bytes, a space and the message: "7" travels as `1 7`,
  // and the second record, quotes included, has length 12, the same number its text starts with.
  const std::vector<const char*> records = {
      "7", R"("12 monkeys")", R"({"s":"3 4\n5","u":"S\u00e9curit\u00e9 | = \\"})", "[1,2]"};
  utils::json::Array values;
  for (const char* r : records) values.push_back(utils::json::parse(r));
  // All records go in one batch and so over one connection, which is why the lines are compared in
  // order and not sorted as above.
  const auto batch = LogBatch::from_records("job-1", T::PHONE, std::move(values));
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, sender->send_log_batch(batch), [&](std::exception_ptr e) { failure = e; });
  io.run();
  ASSERT_FALSE(failure);
  const auto lines = receiver.wait_lines(records.size());
  EXPECT_EQ(lines, (std::vector<std::string>{"7", R"("12 monkeys")",
                                             "{\"s\":\"3 4\\n5\",\"u\":\"S\xC3\xA9"
                                             "curit\xC3\xA9 | = \\\\\"}",
                                             "[1,2]"}))
      << receiver.diagnostics();
}

}  // namespace
}  // namespace qls::siem
