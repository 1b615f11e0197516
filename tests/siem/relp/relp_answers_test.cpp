// RELP delivery against a scripted receiver on a real loopback socket, for
// the answers rsyslog does not give on demand: an error answer, a missing
// answer, the receiver's notice that it closes the session, a reset. Only a
// session whose every command was answered with success counts as sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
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
};

struct Frame {
  int txnr = 0;
  std::string command;
  std::string data;
};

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

  static void answer(int fd, int txnr, const std::string& data) {
    test_support::send_all(fd, std::to_string(txnr) + " rsp " + std::to_string(data.size()) +
                                   (data.empty() ? "" : " " + data) + "\n");
  }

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

INSTANTIATE_TEST_SUITE_P(Endings, RelpAnswers,
                         ::testing::Values(Case{"EveryCommandAnswered", Ending::ANSWER_ALL, true},
                                           Case{"ErrorAnswer", Ending::REFUSE_SECOND, false},
                                           Case{"LastMessageUnanswered", Ending::SKIP_LAST, false},
                                           Case{"ServerCloseNotice", Ending::SERVER_CLOSE, false},
                                           Case{"Reset", Ending::RESET, false}),
                         [](const ::testing::TestParamInfo<Case>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace qls::siem
