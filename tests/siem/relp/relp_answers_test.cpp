// RELP delivery against a scripted receiver on a real loopback socket, for
// the answers rsyslog does not give on demand: an error answer, a missing
// answer, the receiver's notice that it closes the session, a reset. Only a
// session whose every command was answered with success counts as sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "exceptions/exceptions.hpp"
#include "siem/relp/relp_log_sender.hpp"
#include "support/loopback.hpp"
#include "utils/fd.hpp"

namespace qls::siem {
namespace {

namespace asio = boost::asio;

// What the scripted receiver does once it has read every message.
enum class Ending {
  ANSWER_ALL,     // "200 OK" to every command and an answer to the close
  REFUSE_SECOND,  // "500" to the second message
  SKIP_LAST,      // no answer to the last message, then the close answered
  SERVER_CLOSE,   // answers none, sends "serverclose" and closes
  RESET,          // answers none, resets the connection
  DRIBBLE,        // "200 OK" to every command, three bytes at a time
  BARE_ANSWERS,   // answers of no data (shorter than any real answer)
};

struct Frame {
  int txnr = 0;
  std::string command;
  std::string data;
};

bool read_frame(int fd, Frame& frame) {
  // TXNR SP COMMAND SP DATALEN [SP DATA] LF
  std::string head;
  char c = 0;
  int spaces = 0;
  while (spaces < 2) {
    if (::read(fd, &c, 1) != 1) return false;
    if (c == ' ') ++spaces;
    head += c;
  }
  std::string length;
  while (true) {
    if (::read(fd, &c, 1) != 1) return false;
    if (c == ' ' || c == '\n') break;
    length += c;
  }
  const auto first = head.find(' ');
  frame.txnr = std::stoi(head.substr(0, first));
  frame.command = head.substr(first + 1, head.size() - first - 2);
  frame.data.assign(std::stoul(length), '\0');
  std::size_t got = 0;
  while (got < frame.data.size()) {
    const auto n = ::read(fd, frame.data.data() + got, frame.data.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  if (!frame.data.empty() && (::read(fd, &c, 1) != 1 || c != '\n')) return false;
  return true;
}

void answer(int fd, int txnr, const std::string& data) {
  test_support::send_all(fd, std::to_string(txnr) + " rsp " + std::to_string(data.size()) +
                                 (data.empty() ? "" : " " + data) + "\n");
}

class ScriptedReceiver {
 public:
  ScriptedReceiver(Ending ending, std::size_t messages)
      : ending_(ending), messages_(messages), listener_(test_support::listen_on_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedReceiver() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port; }
  // The messages received, in order (read after the send has ended).
  const std::vector<std::string>& received() const { return received_; }

 private:
  void serve() {
    const utils::Fd connection(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.is_open()) return;
    const int fd = connection.get();
    Frame frame;
    std::vector<int> txnrs;
    if (read_frame(fd, frame) && frame.command == "open") {
      answer(fd, frame.txnr, "200 OK\nrelp_version=0\nrelp_software=scripted\ncommands=syslog");
      while (received_.size() < messages_ && read_frame(fd, frame) && frame.command == "syslog") {
        received_.push_back(frame.data);
        txnrs.push_back(frame.txnr);
      }
      switch (ending_) {
        case Ending::ANSWER_ALL:
        case Ending::REFUSE_SECOND:
        case Ending::SKIP_LAST:
          for (std::size_t i = 0; i < txnrs.size(); ++i) {
            if (ending_ == Ending::SKIP_LAST && i + 1 == txnrs.size()) continue;
            answer(fd, txnrs[i], ending_ == Ending::REFUSE_SECOND && i == 1 ? "500 no" : "200 OK");
          }
          if (read_frame(fd, frame) && frame.command == "close") answer(fd, frame.txnr, "");
          break;
        case Ending::SERVER_CLOSE:
          test_support::send_all(fd, "0 serverclose 0\n");
          break;
        case Ending::DRIBBLE: {
          std::string answers;
          for (const int txnr : txnrs) answers += std::to_string(txnr) + " rsp 6 200 OK\n";
          for (std::size_t at = 0; at < answers.size(); at += 3) {
            test_support::send_all(fd, answers.substr(at, 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (read_frame(fd, frame) && frame.command == "close") answer(fd, frame.txnr, "");
          break;
        }
        case Ending::BARE_ANSWERS:
          for (const int txnr : txnrs) answer(fd, txnr, "");
          break;
        case Ending::RESET: {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;
        }
      }
    }
  }

  Ending ending_;
  std::size_t messages_;
  test_support::LoopbackListener listener_;
  std::thread thread_;
  std::vector<std::string> received_;
};

struct Case {
  const char* name;
  Ending ending;
  bool delivered;
};

class RelpAnswers : public ::testing::TestWithParam<Case> {};

TEST_P(RelpAnswers, OnlyEveryCommandAnsweredWithSuccessIsADelivery) {
  const Case& c = GetParam();
  const std::vector<const char*> records = {R"({"id":"1"})", R"({"id":"2"})", R"({"id":"3"})"};
  std::exception_ptr failure;
  std::vector<std::string> received;
  std::uint64_t sent_bytes = 0;
  {
    ScriptedReceiver receiver(c.ending, records.size());
    RelpLogSender sender(
        {"127.0.0.1", receiver.port(), config::RelpTargetSettings{}}, [] { return "h"; }, 5.0, 5.0);
    utils::json::Array values;
    for (const char* r : records) values.push_back(utils::json::parse(r));
    const auto batch =
        LogBatch::from_records("job-1", config::QuvelaEndpointTypeConfig::AUDIT, std::move(values));
    asio::io_context io;
    asio::co_spawn(io, sender.send_log_batch(batch), [&](std::exception_ptr e) { failure = e; });
    io.run();
    sent_bytes = sender.sent_bytes();
    received = receiver.received();
  }
  // Every case got the messages over; only the answers differ.
  EXPECT_EQ(received,
            (std::vector<std::string>{R"({"id":"1"})", R"({"id":"2"})", R"({"id":"3"})"}));
  if (c.delivered) {
    EXPECT_FALSE(failure) << exceptions::error_details(failure);
    EXPECT_EQ(sent_bytes, 30u);
    return;
  }
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const exceptions::SiemDeliveryError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Failed to send JSON log payloads to SIEM target 127.0.0.1:"))
        << e.what();
    EXPECT_TRUE(e.cause());
  }
  EXPECT_EQ(sent_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RelpAnswers,
    ::testing::Values(Case{"EveryCommandAnswered", Ending::ANSWER_ALL, true},
                      Case{"ErrorAnswer", Ending::REFUSE_SECOND, false},
                      Case{"LastMessageUnanswered", Ending::SKIP_LAST, false},
                      Case{"ServerCloseNotice", Ending::SERVER_CLOSE, false},
                      Case{"Reset", Ending::RESET, false},
                      Case{"AnswersAFewBytesAtATime", Ending::DRIBBLE, true},
                      Case{"AnswersWithoutStatus", Ending::BARE_ANSWERS, false}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

// A receiver that answers every command at once and counts its sessions; on
// request it ends the current session with its close notice, as a receiver
// that restarts does.
class AnsweringReceiver {
 public:
  AnsweringReceiver() : listener_(test_support::listen_on_loopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringReceiver() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    drop_session();
    thread_.join();
  }
  int port() const { return listener_.port; }
  int sessions() const { return sessions_.load(); }
  std::size_t messages() const { return messages_.load(); }
  // Sends the close notice on the current session and closes it.
  void drop_session() {
    const int fd = current_.exchange(-1);
    if (fd < 0) return;
    test_support::send_all(fd, "0 serverclose 0\n");
    ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void serve() {
    for (;;) {
      const utils::Fd connection(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.is_open()) return;
      ++sessions_;
      current_ = connection.get();
      Frame frame;
      while (read_frame(connection.get(), frame)) {
        if (frame.command == "open")
          answer(connection.get(), frame.txnr, "200 OK\nrelp_version=0\ncommands=syslog");
        else if (frame.command == "syslog")
          ++messages_, answer(connection.get(), frame.txnr, "200 OK");
        else if (frame.command == "close")
          answer(connection.get(), frame.txnr, "");
      }
      current_ = -1;
    }
  }

  test_support::LoopbackListener listener_;
  std::thread thread_;
  std::atomic<int> sessions_{0};
  std::atomic<std::size_t> messages_{0};
  std::atomic<int> current_{-1};
};

// One session carries batch after batch; one the receiver has ended since the
// last batch is given up before anything is written to it, and the next
// batch goes over a new session without a failure.
TEST(RelpKeptSession, CarriesBatchesAndIsReopenedAfterTheReceiverEndsIt) {
  AnsweringReceiver receiver;
  RelpLogSender sender(
      {"127.0.0.1", receiver.port(), config::RelpTargetSettings{}}, [] { return "h"; }, 5.0, 5.0);
  const auto send_batch = [&](int first) {
    utils::json::Array values;
    for (int i = first; i < first + 50; ++i)
      values.push_back(utils::json::parse(R"({"id":")" + std::to_string(i) + R"("})"));
    const auto batch =
        LogBatch::from_records("job-1", config::QuvelaEndpointTypeConfig::AUDIT, std::move(values));
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, sender.send_log_batch(batch), [&](std::exception_ptr e) { failure = e; });
    io.run();
    return failure;
  };
  for (int b = 0; b < 3; ++b) ASSERT_FALSE(send_batch(b * 50)) << b;
  EXPECT_EQ(receiver.sessions(), 1);
  EXPECT_EQ(receiver.messages(), 150u);

  // On loopback the notice is in the sender's receive queue once it was sent.
  receiver.drop_session();
  const auto failure = send_batch(150);
  ASSERT_FALSE(failure) << exceptions::error_details(failure);
  EXPECT_EQ(receiver.sessions(), 2);
  EXPECT_EQ(receiver.messages(), 200u);
}

}  // namespace
}  // namespace qls::siem
