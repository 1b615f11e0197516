#include "siem/relp/relp_session.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "utils/cancellation.hpp"
#include "utils/timeout.hpp"

namespace qls::siem {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Transaction numbers run from 1 to this, then start at 1 again.
constexpr std::uint32_t MAX_TXNR = 999'999'999;
// The longest answer taken from a receiver: far above any real one (an
// answer is a status and a short text), so a hostile peer cannot make the
// session keep an endless frame.
constexpr std::size_t MAX_ANSWER_BYTES = 64 * 1024;
// The shortest answer a receiver sends for a command ("1 rsp 6 200 OK\n" is
// 15 bytes), and the highest low-water mark asked for.
constexpr std::size_t MIN_ANSWER_BYTES = 12;
constexpr std::size_t MAX_LOW_WATER = 8 * 1024;

// A batch's frames are written from a buffer of about this size, made again
// for each part: a few system calls per batch, without a second copy of the
// whole batch beside its lines.
constexpr std::size_t FRAMES_BUFFER_BYTES = 256 * 1024;

using QuickAck = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_QUICKACK>;

constexpr std::string_view OFFER = "relp_version=0\nrelp_software=quvela-log-sync\ncommands=syslog";

// A completion condition for async_write that hands the socket all that is
// left at each call: transfer_all's 64 KiB a call would split a batch's frames
// into a system call per 64 KiB.
std::size_t as_much_as_taken(const boost::system::error_code& error, std::size_t) noexcept {
  return error ? 0 : std::numeric_limits<std::size_t>::max();
}

std::chrono::steady_clock::duration steady(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// The failure of a socket operation as an operator reads it.
std::string os_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the receiver closed the connection";
  if (ec == asio::error::connection_reset) return "the receiver reset the connection";
  if (ec == asio::error::timed_out) return "no answer in time";
  return ec.message();
}

// Runs a socket operation with a time-out, turning its failure into a
// RelpSessionError that says what was being done; cancellation passes out.
template <class T>
asio::awaitable<T> bounded(asio::awaitable<T> op, double seconds, const std::string& doing) {
  try {
    co_return co_await utils::with_timeout(std::move(op), steady(seconds));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw RelpSessionError(fmt::format("{}: {}", doing, os_text(e.code())));
  }
}

// The status code at the front of an answer's data ("200 OK ..."), or
// nothing.
std::optional<int> status_of(std::string_view data) {
  int code = 0;
  if (data.size() < 3) return std::nullopt;
  const auto [end, ec] = std::from_chars(data.data(), data.data() + 3, code);
  if (ec != std::errc() || end != data.data() + 3) return std::nullopt;
  if (data.size() > 3 && data[3] != ' ' && data[3] != '\n') return std::nullopt;
  return code;
}

// Whether the answer's offer lists the `syslog` command.
bool takes_syslog(std::string_view data) {
  for (std::size_t start = 0; start < data.size();) {
    const std::size_t end = std::min(data.find('\n', start), data.size());
    const std::string_view line = data.substr(start, end - start);
    if (line.starts_with("commands=")) {
      std::string_view list = line.substr(9);
      while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        if (list.substr(0, comma) == "syslog") return true;
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
      return false;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

struct RelpSession::Answer {
  std::uint32_t txnr = 0;
  std::string command;
  std::string data;
};

// The connection as a socket of the running coroutine's executor for the
// length of one operation: handed back to the session's descriptor when the
// operation succeeds, closed (the session unusable) when it fails.
class RelpSession::Attached {
 public:
  Attached(RelpSession& session, const asio::any_io_executor& executor) : session_(session) {
    if (session_.fd_.is_open()) {
      session_.socket_.emplace(executor);
      session_.socket_->assign(session_.protocol_, session_.fd_.release());
    }
  }
  ~Attached() {
    if (!session_.socket_) return;
    if (succeeded_ && session_.socket_->is_open())
      session_.fd_ = utils::Fd(session_.socket_->release());
    session_.socket_.reset();
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  tcp::socket& socket() {
    if (!session_.socket_) throw RelpSessionError("the RELP session is closed");
    return *session_.socket_;
  }
  void succeeded() noexcept { succeeded_ = true; }

 private:
  RelpSession& session_;
  bool succeeded_ = false;
};

RelpSession::RelpSession(RelpSessionSettings settings) : settings_(std::move(settings)) {}

RelpSession::~RelpSession() = default;

std::string RelpSession::where() const {
  return fmt::format("{}:{}", settings_.hostname, settings_.port);
}

std::uint32_t RelpSession::next_txnr() {
  txnr_ = txnr_ >= MAX_TXNR ? 1 : txnr_ + 1;
  return txnr_;
}

void append_syslog_frame(std::string& frames, std::uint32_t txnr, std::string_view message) {
  fmt::format_to(std::back_inserter(frames), "{} syslog {} ", txnr, message.size());
  frames.append(message);
  frames.push_back('\n');
}

asio::awaitable<std::unique_ptr<RelpSession>> RelpSession::open(RelpSessionSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = fmt::format("{}:{}", settings.hostname, settings.port);
  tcp::socket socket(executor);
  auto connect = [&]() -> asio::awaitable<void> {
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(
        settings.hostname, std::to_string(settings.port), asio::use_awaitable);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  };
  co_await bounded(connect(), settings.connection_timeout_seconds,
                   fmt::format("cannot connect to the RELP receiver {}", where));
  // A batch's last write is small: held back for the acknowledgement of the
  // one before it (which the receiver may delay by up to 40 ms), it would
  // stall every batch.
  socket.set_option(tcp::no_delay(true));
  const double open_timeout = settings.connection_timeout_seconds;
  std::unique_ptr<RelpSession> session(new RelpSession(std::move(settings)));
  session->protocol_ = socket.local_endpoint().protocol();
  session->fd_ = utils::Fd(socket.release());
  Attached attached(*session, executor);
  const std::uint32_t txnr = session->next_txnr();
  const std::string frame = fmt::format("{} open {} {}\n", txnr, OFFER.size(), OFFER);
  co_await session->write_all(std::array{asio::buffer(frame)});
  const Answer answer =
      co_await bounded(session->next_answer(), open_timeout,
                       fmt::format("no answer from the RELP receiver {} to the opening", where));
  const auto status = status_of(answer.data);
  if (answer.command != "rsp" || answer.txnr != txnr || status != 200)
    throw RelpSessionError(
        fmt::format("the RELP receiver {} refused the session: {}", where,
                    answer.command == "rsp" ? answer.data.substr(0, 200) : answer.command));
  if (!takes_syslog(answer.data))
    throw RelpSessionError(
        fmt::format("the RELP receiver {} does not take syslog commands", where));
  attached.succeeded();
  co_return session;
}

template <class Buffers>
asio::awaitable<void> RelpSession::write_all(const Buffers& buffers) {
  auto write = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(*socket_, buffers, asio::use_awaitable);
  };
  co_await bounded(write(), settings_.session_timeout_seconds,
                   fmt::format("cannot write to the RELP receiver {}", where()));
}

asio::awaitable<void> RelpSession::until_silent(asio::awaitable<void> phase) {
  auto executor = co_await asio::this_coro::executor;
  const auto timeout = steady(settings_.session_timeout_seconds);
  // One timer for the whole phase, moved on only when it fires: far cheaper
  // than a timer per read. A receiver that holds back its last small answers
  // until the ones before are acknowledged (Nagle's rule) would wait for our
  // delayed acknowledgement, up to 40 ms a batch: after a short silence the
  // pending acknowledgement is sent at once (TCP_QUICKACK), once per silence.
  // Once a silence was nudged, the timer looks again after twice as long each
  // time while it lasts (from NUDGE up to MAX_LOOK), so that the next
  // silence, after the answers the nudge brought, is nudged too.
  auto watch = [&]() -> asio::awaitable<void> {
    constexpr auto NUDGE = std::chrono::milliseconds(2);
    constexpr auto MAX_LOOK = std::chrono::milliseconds(256);
    asio::steady_timer timer(executor);
    std::chrono::steady_clock::time_point nudged_for{};
    std::chrono::steady_clock::duration look = NUDGE;
    std::size_t unread = 0;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Bytes that came but wait below the low-water mark are not silence.
      boost::system::error_code unread_error;
      if (const std::size_t pending = socket_->available(unread_error);
          !unread_error && pending != unread) {
        unread = pending;
        if (pending != 0) last_read_ = now;
      }
      const auto silent_since = last_read_;
      if (now >= silent_since + timeout) co_return;
      if (now >= silent_since + NUDGE && nudged_for != silent_since) {
        // Whatever waits unread is read now, however little.
        set_low_water(1);
        boost::system::error_code ignored;
        socket_->set_option(QuickAck(true), ignored);
        nudged_for = silent_since;
        look = NUDGE;
      }
      if (nudged_for == silent_since) {
        timer.expires_at(std::min(now + look, silent_since + timeout));
        look = std::min<std::chrono::steady_clock::duration>(look * 2, MAX_LOOK);
      } else {
        timer.expires_at(silent_since + NUDGE);
      }
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto [order, phase_error, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(phase), asio::deferred),
          asio::co_spawn(executor, watch(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (utils::is_cancelled(co_await asio::this_coro::cancellation_state)) utils::throw_cancelled();
  if (order[0] == 1)
    throw RelpSessionError(fmt::format("the RELP receiver {} answered nothing for {} s", where(),
                                       settings_.session_timeout_seconds));
  if (phase_error) std::rethrow_exception(phase_error);
}

void RelpSession::set_low_water(std::size_t bytes) {
  // A power of two at most `bytes`, so that it changes a few times a batch.
  bytes = std::bit_floor(std::clamp<std::size_t>(bytes, 1, MAX_LOW_WATER));
  if (bytes == low_water_) return;
  const int value = static_cast<int>(bytes);
  if (::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
    low_water_ = bytes;
}

asio::awaitable<RelpSession::Answer> RelpSession::next_answer() {
  // TXNR SP COMMAND SP DATALEN [SP DATA] LF
  for (;;) {
    const std::size_t head_end = input_.find_first_of('\n');
    const std::size_t first = input_.find(' ');
    const std::size_t second = first == std::string::npos ? first : input_.find(' ', first + 1);
    if (second != std::string::npos) {
      std::uint32_t txnr = 0;
      std::size_t length = 0;
      const char* p = input_.data();
      const auto [txnr_end, txnr_ec] = std::from_chars(p, p + first, txnr);
      const std::size_t length_start = second + 1;
      std::size_t length_end = length_start;
      while (length_end < input_.size() && input_[length_end] >= '0' && input_[length_end] <= '9')
        ++length_end;
      const auto [length_ptr, length_ec] =
          std::from_chars(p + length_start, p + length_end, length);
      (void)length_ptr;
      if (txnr_ec != std::errc() || txnr_end != p + first || first == 0 || second == first + 1 ||
          (length_end < input_.size() && length_ec != std::errc()) || length > MAX_ANSWER_BYTES)
        throw RelpSessionError(
            fmt::format("the RELP receiver {} sent a frame that is not RELP", where()));
      if (length_end < input_.size()) {
        // A frame of no data ends right after its length; else a space, the
        // data and the line feed follow.
        const std::size_t need = length == 0 ? length_end + 1 : length_end + 1 + length + 1;
        if (input_.size() >= need) {
          const bool well_formed = length == 0
                                       ? input_[length_end] == '\n'
                                       : input_[length_end] == ' ' && input_[need - 1] == '\n';
          if (!well_formed)
            throw RelpSessionError(
                fmt::format("the RELP receiver {} sent a frame that is not RELP", where()));
          Answer answer{txnr, input_.substr(first + 1, second - first - 1),
                        length == 0 ? std::string() : input_.substr(length_end + 1, length)};
          input_.erase(0, need);
          co_return answer;
        }
      }
    } else if (input_.size() > 64 || head_end != std::string::npos) {
      throw RelpSessionError(
          fmt::format("the RELP receiver {} sent a frame that is not RELP", where()));
    }
    std::array<char, 16 * 1024> chunk;
    // The answers still wanted, less the start of one already read.
    const std::size_t least = wanted_answers_ * MIN_ANSWER_BYTES;
    set_low_water(least > input_.size() ? least - input_.size() : 1);
    const auto [ec, got] =
        co_await socket_->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec)
      throw RelpSessionError(
          fmt::format("no answer from the RELP receiver {}: {}", where(), os_text(ec)));
    input_.append(chunk.data(), got);
    last_read_ = std::chrono::steady_clock::now();
  }
}

asio::awaitable<void> RelpSession::send(std::span<const std::string_view> messages) {
  if (messages.empty()) co_return;
  Attached attached(*this, co_await asio::this_coro::executor);
  (void)attached.socket();
  // The batch's frames written a buffer at a time, in as few system calls as
  // the socket takes (a copy of the lines is far cheaper than a call per few
  // frames, each waiting its turn on the loop).
  const std::uint32_t first_txnr = txnr_ >= MAX_TXNR ? 1 : txnr_ + 1;
  std::size_t total = 0;
  for (const std::string_view message : messages) total += message.size() + 32;
  auto write_frames = [&]() -> asio::awaitable<void> {
    std::string frames;
    frames.reserve(std::min(total, FRAMES_BUFFER_BYTES) + 32);
    for (std::size_t next = 0; next < messages.size();) {
      frames.clear();
      do {
        append_syslog_frame(frames, next_txnr(), messages[next++]);
      } while (next < messages.size() &&
               frames.size() + messages[next].size() + 32 <= FRAMES_BUFFER_BYTES);
      co_await asio::async_write(*socket_, asio::buffer(frames), as_much_as_taken,
                                 asio::use_awaitable);
    }
  };
  co_await bounded(write_frames(), settings_.session_timeout_seconds,
                   fmt::format("cannot write to the RELP receiver {}", where()));
  // Every command answered with success, in whatever order the answers come;
  // the receiver may take its time, but not fall silent for the session
  // time-out.
  std::vector<bool> answered(messages.size(), false);
  std::size_t answered_count = 0;
  auto collect = [&]() -> asio::awaitable<void> {
    while (answered_count < messages.size()) {
      wanted_answers_ = messages.size() - answered_count;
      const Answer answer = co_await next_answer();
      if (answer.command == "serverclose")
        throw RelpSessionError(fmt::format("the RELP receiver {} closed the session", where()));
      const std::size_t position = (answer.txnr + MAX_TXNR - first_txnr) % MAX_TXNR;
      if (answer.command != "rsp" || answer.txnr == 0 || position >= messages.size() ||
          answered[position])
        throw RelpSessionError(fmt::format("the RELP receiver {} answered an unknown command {}",
                                           where(), answer.txnr));
      if (const auto status = status_of(answer.data); status != 200)
        throw RelpSessionError(fmt::format("the RELP receiver {} refused message {}: {}", where(),
                                           position + 1, answer.data.substr(0, 200)));
      answered[position] = true;
      ++answered_count;
    }
  };
  last_read_ = std::chrono::steady_clock::now();
  struct NoAnswersWanted {
    RelpSession& session;
    ~NoAnswersWanted() { session.wanted_answers_ = 0; }
  } no_answers_wanted{*this};
  try {
    co_await until_silent(collect());
  } catch (const RelpSessionError& e) {
    throw RelpSessionError(
        fmt::format("{} (answered {} of {} messages)", e.what(), answered_count, messages.size()));
  }
  attached.succeeded();
}

asio::awaitable<void> RelpSession::close() {
  Attached attached(*this, co_await asio::this_coro::executor);
  (void)attached.socket();
  const std::uint32_t txnr = next_txnr();
  const std::string frame = fmt::format("{} close 0\n", txnr);
  co_await write_all(std::array{asio::buffer(frame)});
  for (;;) {
    const Answer answer =
        co_await bounded(next_answer(), settings_.session_timeout_seconds,
                         fmt::format("no answer from the RELP receiver {} to the close", where()));
    if (answer.command == "rsp" && answer.txnr == txnr) break;
    if (answer.command != "serverclose")
      throw RelpSessionError(
          fmt::format("the RELP receiver {} answered an unknown command {} at the close", where(),
                      answer.txnr));
  }
  // The receiver ends the connection after answering the close.
  for (std::array<char, 512> rest;;) {
    auto read = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
      co_return co_await socket_->async_read_some(asio::buffer(rest),
                                                  asio::as_tuple(asio::use_awaitable));
    };
    const auto [ec, got] = co_await bounded(read(), settings_.session_timeout_seconds,
                                            fmt::format("the RELP receiver {} did not end the "
                                                        "session",
                                                        where()));
    (void)got;
    if (ec == asio::error::eof) break;
    if (ec)
      throw RelpSessionError(
          fmt::format("closing the RELP session with {}: {}", where(), os_text(ec)));
  }
  // Closed with the socket: the session ends here.
}

bool RelpSession::is_quiet() {
  if (!input_.empty() || !fd_.is_open()) return false;
  char byte = 0;
  const auto n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace qls::siem
