// Delivery over real loopback sockets, plus injected connections where a
// network cannot produce the situation on demand (a connect that never
// completes, a failure seen only while closing, a cancellation mid-write).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exceptions/exceptions.hpp"
#include "siem/support/batches.hpp"
#include "siem/tcp/tcp_log_sender.hpp"
#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using config::QuvelaEndpointTypeConfig;
using config::TargetEnvelope;
using config::TargetFormat;
using test_support::message_of;
using testing_support::batch_of;
using utils::json::Object;
using utils::json::Value;

// A receiver on 127.0.0.1 that stores what each connection sent until EOF.
class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(asio::io_context& io, bool read = true)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), read_(read) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> received;  // one entry per connection, in accept order
  std::size_t finished = 0;           // connections read to their end
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : held_) s->close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::size_t index = received.size();
      received.emplace_back();
      if (!read_) {
        // Never read: the sender's writes stall once the buffers are full.
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        held_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        continue;
      }
      asio::co_spawn(acceptor_.get_executor(), read_all(std::move(socket), index), asio::detached);
    }
  }
  asio::awaitable<void> read_all(tcp::socket socket, std::size_t index) {
    char buffer[65536];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      received[index].append(buffer, n);
      if (ec) {
        ++finished;
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  bool read_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

config::TargetConfig target_at(std::int64_t port, TargetFormat format = TargetFormat::JSON,
                               TargetEnvelope envelope = TargetEnvelope::BARE) {
  return {"127.0.0.1", port, config::TcpTargetSettings{}, format, envelope};
}

Value record(const char* id) { return Value(Object{{"id", id}, {"status", "granted"}}); }

// Runs one send to completion on `io`; returns the error it ended with.
std::exception_ptr run_send(asio::io_context& io, TcpLogSender& sender, const LogBatch& batch) {
  return test_support::run_to_end(io, sender.send_log_batch(batch));
}

// Counts factory calls and delegates to the default factory.
struct CountingFactory {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  ConnectionFactory factory() const {
    return [calls = calls](std::string host, std::int64_t port) {
      ++*calls;
      return open_default_tcp_connection(std::move(host), port);
    };
  }
};

class TcpDeliveryTest : public ::testing::Test {
 protected:
  std::string log_text() const { return log_.text(); }

  test_support::LogCapture log_{/*debug=*/true};

  asio::io_context io_;
};

TEST_F(TcpDeliveryTest, TwoBatchesUseTwoConnectionsAndAreLogged) {
  LoopbackReceiver receiver(io_);
  const auto port = receiver.port();
  auto sender = create_log_sender(target_at(port));
  EXPECT_FALSE(run_send(io_, *sender, batch_of({record("a"), record("\xC3\xA9")})));
  EXPECT_FALSE(run_send(io_, *sender, batch_of({record("c")})));
  while (receiver.finished < 2 && io_.run_one() > 0) {
  }
  receiver.stop();

  ASSERT_EQ(receiver.received.size(), 2u);
  EXPECT_EQ(
      receiver.received[0],
      "{\"id\":\"a\",\"status\":\"granted\"}\n{\"id\":\"\xC3\xA9\",\"status\":\"granted\"}\n");
  EXPECT_EQ(receiver.received[1], "{\"id\":\"c\",\"status\":\"granted\"}\n");
  const auto log = log_text();
  EXPECT_NE(log.find("Sent SIEM log payloads to target: hostname=127.0.0.1 port=" +
                     std::to_string(port) + " format=json envelope=bare payloads=2 bytes=61"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("quvelalogsync.siem.tcp_log_sender"), std::string::npos);
}

// The default connection sends queued pieces without copying them: separate
// pieces (more than one vectored write holds) and adjacent ones (merged), far
// larger than the socket buffers so that writes end part-way through pieces.
TEST_F(TcpDeliveryTest, DefaultConnectionSendsManyPiecesInOrderAcrossPartialWrites) {
  LoopbackReceiver receiver(io_);
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Every fiftieth piece is a few MiB: several writes end inside it.
    const std::size_t size = i % 50 == 0 ? (3u << 20) + i : 1 + (i * 7919) % 20000;
    std::string piece(size, static_cast<char>('a' + i % 26));
    for (std::size_t k = 0; k < size; k += 4099) piece[k] = static_cast<char>('A' + k % 26);
    pieces.push_back(piece + "\n");
    expected += pieces.back();
  }
  const std::string joined = "one\ntwo\nthree\n";
  expected += joined;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto connection = co_await open_default_tcp_connection("127.0.0.1", receiver.port());
        for (const auto& piece : pieces) connection->write(piece);
        const std::string_view whole(joined);
        connection->write(whole.substr(0, 4));  // adjacent in memory: one piece
        connection->write(whole.substr(4, 4));
        connection->write(whole.substr(8));
        co_await connection->flush(Seconds(30));
        co_await connection->finish(Seconds(30), Seconds(30));
        connection->close();
      },
      [&](std::exception_ptr e) {
        outcome = e;
        done = true;
      });
  while ((!done || receiver.finished < 1) && io_.run_one() > 0) {
  }
  ASSERT_FALSE(outcome) << message_of(outcome);
  ASSERT_EQ(receiver.received.size(), 1u);
  EXPECT_EQ(receiver.received[0].size(), expected.size());
  EXPECT_TRUE(receiver.received[0] == expected);
}

// A batch goes out whole and the stream ends right after: no segment is held
// back for the acknowledgement of the one before (Nagle's algorithm).
TEST_F(TcpDeliveryTest, SiemSocketsSendWithoutDelay) {
  LoopbackReceiver receiver(io_);
  bool no_delay = false;
  test_support::run_until_done(io_, [&]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect_tcp_socket("127.0.0.1", receiver.port());
    tcp::no_delay option;
    socket.get_option(option);
    no_delay = option.value();
  }());
  EXPECT_TRUE(no_delay);
  receiver.stop();
}

TEST_F(TcpDeliveryTest, EmptyBatchOpensNoConnectionAndLogsNothing) {
  CountingFactory counting;
  auto sender = create_log_sender(target_at(9), counting.factory());
  EXPECT_FALSE(run_send(io_, *sender, batch_of({})));
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_EQ(log_text().find("Sent SIEM log payloads"), std::string::npos);
}

TEST_F(TcpDeliveryTest, BatchWithFailingThirdRecordSendsNothing) {
  LoopbackReceiver receiver(io_);
  CountingFactory counting;
  auto sender =
      create_log_sender(target_at(receiver.port(), TargetFormat::CEF), counting.factory());
  const auto error = run_send(
      io_, *sender, batch_of({record("a"), record("b"), Value("not an object"), record("d")}));
  EXPECT_EQ(message_of(error), "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(*counting.calls, 0);
  io_.poll();
  EXPECT_TRUE(receiver.received.empty());
}

// The program formats batches on a worker pool: the same bytes arrive, and a
// record that cannot be formatted fails the batch there before any connection.
TEST_F(TcpDeliveryTest, FormattingOnAWorkerPoolGivesTheSameLinesAndFailures) {
  asio::thread_pool pool(1);
  LoopbackReceiver receiver(io_);
  CountingFactory counting;
  auto sender = create_log_sender(target_at(receiver.port()), counting.factory());
  sender->set_format_executor(pool.get_executor());
  EXPECT_FALSE(run_send(io_, *sender, batch_of({record("a"), record("\xC3\xA9")})));
  while (receiver.finished < 1 && io_.run_one() > 0) {
  }
  ASSERT_EQ(receiver.received.size(), 1u);
  EXPECT_EQ(
      receiver.received[0],
      "{\"id\":\"a\",\"status\":\"granted\"}\n{\"id\":\"\xC3\xA9\",\"status\":\"granted\"}\n");

  auto cef = create_log_sender(target_at(receiver.port(), TargetFormat::CEF), counting.factory());
  cef->set_format_executor(pool.get_executor());
  const auto error = run_send(
      io_, *cef, batch_of({record("a"), record("b"), Value("not an object"), record("d")}));
  EXPECT_EQ(message_of(error), "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(*counting.calls, 1);
  receiver.stop();
  pool.join();
}

// The consumer has a batch formatted while the one before it is sent: its send
// then writes exactly the lines a send alone would, a formatting failure
// waits for the send of its batch (and still opens no connection), and lines
// prepared for one batch are never sent for another.
TEST_F(TcpDeliveryTest, APreparedBatchSendsTheSameLinesAndKeepsItsFailureForItsSend) {
  asio::thread_pool pool(1);
  LoopbackReceiver receiver(io_);
  CountingFactory counting;
  auto sender =
      create_log_sender(target_at(receiver.port(), TargetFormat::CEF), counting.factory());
  sender->set_format_executor(pool.get_executor());
  auto prepare = [&](const LogBatch& batch) {
    return test_support::run_to_end(io_, sender->prepare_log_batch(batch));
  };
  const LogBatch good = batch_of({record("a"), record("b")});
  const LogBatch bad = batch_of({record("a"), Value("not an object")});
  const LogBatch other = batch_of({record("c")});

  EXPECT_FALSE(prepare(good));
  EXPECT_FALSE(prepare(bad));  // replaces the lines kept for `good`
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_EQ(message_of(run_send(io_, *sender, bad)), "SIEM log payload must be mappable to CEF.");
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_FALSE(prepare(good));
  EXPECT_FALSE(run_send(io_, *sender, good));
  EXPECT_FALSE(prepare(good));
  EXPECT_FALSE(run_send(io_, *sender, other));  // not what was prepared
  EXPECT_FALSE(run_send(io_, *sender, good));   // the kept lines went with `other`'s send
  while (receiver.finished < 3 && io_.run_one() > 0) {
  }

  auto plain = create_log_sender(target_at(receiver.port(), TargetFormat::CEF));
  EXPECT_FALSE(run_send(io_, *plain, good));
  EXPECT_FALSE(run_send(io_, *plain, other));
  while (receiver.finished < 5 && io_.run_one() > 0) {
  }
  ASSERT_EQ(receiver.received.size(), 5u);
  EXPECT_EQ(receiver.received[0], receiver.received[3]);
  EXPECT_EQ(receiver.received[1], receiver.received[4]);
  EXPECT_EQ(receiver.received[2], receiver.received[3]);
  receiver.stop();
  pool.join();
}

TEST_F(TcpDeliveryTest, ClosedPortGivesDeliveryError) {
  // Bound but not listening: connections are refused and no other process
  // can take the port meanwhile.
  tcp::socket bound(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::int64_t port = bound.local_endpoint().port();
  for (auto [format, subject] : {std::pair{TargetFormat::JSON, "JSON log payloads"},
                                 std::pair{TargetFormat::CEF, "CEF log payloads"}}) {
    auto sender = create_log_sender(target_at(port, format));
    const auto error = run_send(io_, *sender, batch_of({record("a")}));
    EXPECT_EQ(message_of(error),
              fmt::format("Failed to send {} to SIEM target 127.0.0.1:{}.", subject, port));
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const exceptions::SiemDeliveryError& e) {
      EXPECT_EQ(exceptions::error_type_name(e.cause()), "OperatingSystemError");
    }
  }
}

// Runs one probe to completion on `io`; returns the error it ended with.
std::exception_ptr run_probe(asio::io_context& io, LogBatchSender& sender) {
  return test_support::run_to_end(io, sender.probe());
}

TEST_F(TcpDeliveryTest, ProbeConnectsAndClosesInOrderWithoutSendingOrLogging) {
  LoopbackReceiver receiver(io_);
  CountingFactory counting;
  auto sender = create_log_sender(target_at(receiver.port()), counting.factory());
  EXPECT_EQ(message_of(run_probe(io_, *sender)), "no error");
  // The probe waited for the receiver's end of stream, so ours came first.
  ASSERT_EQ(receiver.received, std::vector<std::string>{""});
  EXPECT_EQ(receiver.finished, 1u);
  EXPECT_EQ(*counting.calls, 1);
  EXPECT_EQ(sender->sent_bytes(), 0u);
  EXPECT_EQ(log_text().find("Sent SIEM log payloads"), std::string::npos);

  receiver.stop();
  const int free_port = [] {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return static_cast<int>(a.local_endpoint().port());
  }();
  auto refused = create_log_sender(target_at(free_port));
  EXPECT_EQ(message_of(run_probe(io_, *refused)),
            fmt::format("Failed to connect to SIEM target 127.0.0.1:{}.", free_port));
}

TEST_F(TcpDeliveryTest, UnresolvableHostGivesDeliveryError) {
  auto sender = create_log_sender({"no-such-host.invalid", 514, config::TcpTargetSettings{}});
  EXPECT_EQ(message_of(run_send(io_, *sender, batch_of({record("a")}))),
            "Failed to send JSON log payloads to SIEM target no-such-host.invalid:514.");
}

TEST_F(TcpDeliveryTest, ConnectionTimeoutCoversTheWholeFactoryCall) {
  auto abandoned = std::make_shared<bool>(false);
  ConnectionFactory never_opens =
      [abandoned](std::string, std::int64_t) -> asio::awaitable<std::unique_ptr<TcpConnection>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    *abandoned = ec == asio::error::operation_aborted;
    co_return nullptr;
  };
  auto sender = create_log_sender({"::1", 6514, config::TcpTargetSettings{}}, never_opens, 0.05);
  EXPECT_EQ(message_of(run_send(io_, *sender, batch_of({record("a")}))),
            "Failed to send JSON log payloads to SIEM target ::1:6514.");
  io_.poll();
  EXPECT_TRUE(*abandoned);
}

TEST_F(TcpDeliveryTest, ReceiverThatStopsReadingHitsTheStallTimeout) {
  LoopbackReceiver receiver(io_, /*read=*/false);
  auto sender = create_log_sender(target_at(receiver.port()), {}, 10.0, {}, /*stall=*/0.2);
  std::vector<Value> records;
  for (int i = 0; i < 64; ++i)
    records.push_back(Value(Object{{"blob", std::string(256 * 1024, 'x')}}));
  EXPECT_EQ(message_of(run_send(io_, *sender, batch_of(std::move(records)))),
            fmt::format("Failed to send JSON log payloads to SIEM target 127.0.0.1:{}.",
                        receiver.port()));
  receiver.stop();
  EXPECT_EQ(log_text().find("Sent SIEM log payloads"), std::string::npos);
}

// A receiver on 127.0.0.1 that ends its one connection the way the test says:
// it stops reading after some bytes with a reset, a plain close or a
// half-close (its FIN, then it reads nothing until released), or reads to
// the end (perhaps slowly) and then resets, answers, closes or keeps the
// connection open. It may also end its sending side before it reads.
class FaultyReceiver {
 public:
  enum class Ending { CLOSE, RESET, HALF_CLOSE, ANSWER_THEN_CLOSE, HOLD_OPEN };
  struct Script {
    std::size_t stop_after = SIZE_MAX;  // bytes read before stopping early
    Ending ending = Ending::CLOSE;      // at the early stop or at the sender's end of stream
    bool half_close_first = false;      // its FIN right after accepting, then reads once released
    std::chrono::milliseconds pause_between_reads{0};
    int receive_buffer = 0;  // 0: the system's
  };

  FaultyReceiver(asio::io_context& io, Script script)
      : acceptor_(io, tcp::v4()), script_(script), released_(io) {
    if (script_.receive_buffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(script_.receive_buffer));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    released_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t received = 0;
  // Lets a receiver that waits (after a half-close) go on.
  void release() { released_.cancel(); }
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    released_.cancel();
    held_.close(ec);
  }

 private:
  asio::awaitable<void> serve() {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    boost::system::error_code ignored;
    if (script_.half_close_first) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_await released_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    char buffer[65536];
    asio::steady_timer pause(acceptor_.get_executor());
    boost::system::error_code ec;
    while (received < script_.stop_after) {
      std::size_t n = 0;
      const std::size_t want = std::min(sizeof buffer, script_.stop_after - received);
      std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(buffer, want),
                                                        asio::as_tuple(asio::use_awaitable));
      received += n;
      if (ec) break;
      if (script_.pause_between_reads.count() > 0) {
        pause.expires_after(script_.pause_between_reads);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    switch (script_.ending) {
      case Ending::RESET:
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        break;
      case Ending::HALF_CLOSE:
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        held_ = std::move(socket);
        co_return;
      case Ending::ANSWER_THEN_CLOSE: {
        const std::string answer(200'000, 'z');  // more than a socket buffer holds
        co_await asio::async_write(socket, asio::buffer(answer),
                                   asio::as_tuple(asio::use_awaitable));
        break;
      }
      case Ending::HOLD_OPEN:
        held_ = std::move(socket);
        co_return;
      case Ending::CLOSE:
        break;
    }
    socket.close(ignored);
  }

  tcp::acceptor acceptor_;
  Script script_;
  asio::steady_timer released_;
  tcp::socket held_{acceptor_.get_executor()};
};

// A batch counts as sent only when the receiver took every byte and then
// answered the end of the stream with its own. A receiver that stops early
// (reset, close or half-close), ends its stream before it has read the
// batch, reads everything and resets, or never answers within the close
// time-out fails the batch; one that reads slowly, but steadily, to the end
// is given the time it takes.
TEST_F(TcpDeliveryTest, BatchCountsAsSentOnlyWhenTheReceiverAnswersTheEndOfTheStream) {
  using Ending = FaultyReceiver::Ending;
  struct Case {
    const char* name;
    FaultyReceiver::Script script;
    bool delivered;
    std::string cause;  // how the cause's message begins, when that does not depend on timing
  };
  // Whether the sender was still writing when the receiver's FIN came, or
  // had ended its own stream already, depends on timing.
  const std::string early = "The receiver ended its stream before ";
  const Case cases[] = {
      {"reset right after accept", {0, Ending::RESET}, false, ""},
      {"close right after accept", {0, Ending::CLOSE}, false, ""},
      {"reset mid-batch", {3000, Ending::RESET}, false, ""},
      {"close mid-batch", {3000, Ending::CLOSE}, false, ""},
      {"half-close mid-batch", {3000, Ending::HALF_CLOSE}, false, early},
      {"half-close right after accept, then reads everything",
       {SIZE_MAX, Ending::CLOSE, /*half_close_first=*/true},
       false,
       early},
      {"reset after reading everything", {SIZE_MAX, Ending::RESET}, false, ""},
      {"reads everything, never answers",
       {SIZE_MAX, Ending::HOLD_OPEN},
       false,
       "The receiver acknowledged every byte but did not end its stream within the close "
       "time-out"},
      {"reads everything and closes", {SIZE_MAX, Ending::CLOSE}, true, ""},
      {"answers, then closes", {SIZE_MAX, Ending::ANSWER_THEN_CLOSE}, true, ""},
      {"reads slowly to the end, then closes",
       {SIZE_MAX, Ending::CLOSE, false, std::chrono::milliseconds(15), 4096},
       true,
       ""},
  };
  // More than the receiver's socket buffers hold, so that a receiver that
  // stops reading leaves bytes unacknowledged.
  std::vector<Value> records;
  for (int i = 0; i < 200; ++i)
    records.push_back(Value(Object{{"id", std::to_string(i)}, {"pad", std::string(1000, 'p')}}));
  const auto batch = batch_of(std::move(records));
  std::size_t batch_bytes = 0;
  for (const auto& line : create_log_sender(target_at(9))->formatter().format_batch(batch).lines())
    batch_bytes += line.size();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    FaultyReceiver receiver(io_, c.script);
    auto sender = create_log_sender(target_at(receiver.port()), {}, 10.0, {}, /*stall=*/10.0,
                                    /*close=*/0.3);
    const auto error = run_send(io_, *sender, batch);
    receiver.release();
    const auto log = log_text();
    if (c.delivered) {
      EXPECT_FALSE(error) << message_of(error);
      EXPECT_EQ(receiver.received, batch_bytes);
      EXPECT_NE(log.find("Sent SIEM log payloads"), std::string::npos) << log;
    } else {
      EXPECT_EQ(message_of(error),
                fmt::format("Failed to send JSON log payloads to SIEM target 127.0.0.1:{}.",
                            receiver.port()));
      EXPECT_EQ(log.find("Sent SIEM log payloads"), std::string::npos) << log;
      if (!c.cause.empty() && error) {
        try {
          std::rethrow_exception(error);
        } catch (const exceptions::SiemDeliveryError& e) {
          EXPECT_THAT(exceptions::error_message(e.cause()), ::testing::StartsWith(c.cause));
        }
      }
    }
    EXPECT_EQ(log.find("Failed to close SIEM TCP connection cleanly"), std::string::npos) << log;
    receiver.stop();
    io_.restart();
    io_.poll();
  }
}

// A connection whose behaviour the test scripts.
class ScriptedConnection final : public TcpConnection {
 public:
  struct Log {
    std::string written;
    bool flushed = false, finished = false, closed = false;
  };
  struct Script {
    bool flush_forever = false;
    std::optional<int> finish_errno;  // the failure of finish(), if any
    std::optional<int> close_errno;   // the failure of close(), if any
  };
  ScriptedConnection(std::shared_ptr<Log> log, Script script)
      : log_(std::move(log)), script_(script) {}
  void write(std::string_view bytes) override { log_->written += bytes; }
  asio::awaitable<void> flush(Seconds) override {
    if (script_.flush_forever) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    log_->flushed = true;
  }
  asio::awaitable<void> finish(Seconds, Seconds) override {
    log_->finished = true;
    if (script_.finish_errno)
      throw boost::system::system_error(
          boost::system::error_code(*script_.finish_errno, boost::system::system_category()));
    co_return;
  }
  void close() override {
    log_->closed = true;
    if (script_.close_errno)
      throw boost::system::system_error(
          boost::system::error_code(*script_.close_errno, boost::system::system_category()));
  }

 private:
  std::shared_ptr<Log> log_;
  Script script_;
};

ConnectionFactory scripted(std::shared_ptr<ScriptedConnection::Log> log,
                           ScriptedConnection::Script script) {
  return [=](std::string, std::int64_t) -> asio::awaitable<std::unique_ptr<TcpConnection>> {
    co_return std::make_unique<ScriptedConnection>(log, script);
  };
}

// A reset while the stream ends refuses the batch (and the connection is
// still released); a connection that fails to release once the receiver
// answered is only the close warning, and the batch counts as sent.
TEST_F(TcpDeliveryTest, AResetAtTheEndFailsTheBatchAndAFailedReleaseAfterTheProofIsAWarning) {
  auto reset_log = std::make_shared<ScriptedConnection::Log>();
  auto reset = create_log_sender(target_at(514), scripted(reset_log, {.finish_errno = ECONNRESET}));
  const auto error = run_send(io_, *reset, batch_of({record("a")}));
  EXPECT_EQ(message_of(error), "Failed to send JSON log payloads to SIEM target 127.0.0.1:514.");
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_EQ(exceptions::error_type_name(e.cause()), "OperatingSystemError");
  }
  EXPECT_TRUE(reset_log->flushed && reset_log->finished && reset_log->closed);
  EXPECT_EQ(log_text().find("Sent SIEM log payloads"), std::string::npos);
  EXPECT_EQ(log_text().find("Failed to close SIEM TCP connection cleanly"), std::string::npos);

  auto release_log = std::make_shared<ScriptedConnection::Log>();
  auto release = create_log_sender(target_at(514), scripted(release_log, {.close_errno = EIO}));
  EXPECT_FALSE(run_send(io_, *release, batch_of({record("a")})));
  EXPECT_TRUE(release_log->flushed && release_log->finished && release_log->closed);
  const auto text = log_text();
  EXPECT_NE(text.find("WARNING"), std::string::npos);
  EXPECT_NE(text.find("Failed to close SIEM TCP connection cleanly: hostname=127.0.0.1 port=514 "
                      "error_type=OperatingSystemError"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quvelalogsync.siem.tcp_line_transport"), std::string::npos);
  EXPECT_NE(text.find("payloads=1 bytes=30"), std::string::npos);
}

TEST_F(TcpDeliveryTest, CancellationDuringTheWritesStillClosesAndIsNotADeliveryError) {
  auto log = std::make_shared<ScriptedConnection::Log>();
  auto sender = create_log_sender(target_at(514), scripted(log, {.flush_forever = true}));
  const auto batch = batch_of({record("a")});
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io_, sender->send_log_batch(batch),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                 }));
  io_.poll();
  ASSERT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  while (!finished && io_.run_one() > 0) {
  }
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), boost::system::system_error);
  EXPECT_FALSE(log->flushed || log->finished);
  EXPECT_TRUE(log->closed);
  EXPECT_EQ(log_text().find("Sent SIEM log payloads"), std::string::npos);
}

}  // namespace
}  // namespace qls::siem
