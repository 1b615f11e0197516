// What the kernel knows about a connected TCP socket, and the waits built on
// it: writing within a stall time-out, and the end of a delivery, where the
// receiver's end of stream proves that it took every byte only when it
// answers ours.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace qls::siem {

using Seconds = std::chrono::duration<double>;

std::chrono::steady_clock::duration to_steady(Seconds s);

// Why the end of a connection proves no delivery: error codes of the
// category "siem.delivery", thrown as boost::system::system_error.
enum class DeliveryProofError {
  // The receiver ended its stream (or had ended it) before the program ended
  // its own.
  ended_before_ours = 1,
  // The receiver ended its stream before it had acknowledged every byte the
  // program sent, the program's own end of stream included.
  ended_before_acknowledging = 2,
  // Every byte was acknowledged, but no end of stream came from the receiver
  // within the close time-out.
  no_end_of_stream = 3,
};

const boost::system::error_category& delivery_proof_category() noexcept;
boost::system::error_code make_error_code(DeliveryProofError error) noexcept;

}  // namespace qls::siem

template <>
struct boost::system::is_error_code_enum<qls::siem::DeliveryProofError> : std::true_type {};

namespace qls::siem {

// Throws boost::system::system_error unless the connection is established:
// the pending socket error (a reset), DeliveryProofError::ended_before_ours
// when the receiver has ended its stream (the socket is half-closed by it),
// ECONNRESET for any other state.
void throw_unless_established(int fd);

// Bytes the kernel still holds for sending: not yet sent, or sent and not
// acknowledged (SIOCOUTQ); the end of stream, once sent, counts as one.
// Throws boost::system::system_error.
std::size_t unacknowledged_bytes(int fd);

// Ends the sending side of an established connection (a FIN after the bytes
// already written). Throws boost::system::system_error for a refused
// connection (see throw_unless_established), and DeliveryProofError when the
// kernel shows, right after, that the receiver's end of stream came first.
void end_sending_side(int fd);

// What an attempt to read the rest of the receiver's stream found.
enum class StreamRead { WOULD_BLOCK, END_OF_STREAM };

// Waits for the receiver's end of stream after the program ended its own:
// calls `read` (which reads without blocking and discards what it reads;
// failures it throws end the wait) whenever the socket is readable, until it
// reports the end. While bytes stay unacknowledged the receiver may take
// them as slowly as it likes, but a pause of `stall_timeout` without an
// acknowledgement throws boost::asio::error::timed_out; once all are
// acknowledged, `close_timeout` without an end of stream throws
// DeliveryProofError::no_end_of_stream. At the end of stream, a byte still
// unacknowledged throws DeliveryProofError::ended_before_acknowledging.
// Cancellation propagates.
boost::asio::awaitable<void> await_answering_end(boost::asio::ip::tcp::socket& socket,
                                                 const std::function<StreamRead()>& read,
                                                 Seconds stall_timeout, Seconds close_timeout);

// Closes `socket`; throws boost::system::system_error when the close fails.
void close_socket(boost::asio::ip::tcp::socket& socket);
// Closes `socket` with a reset (no lingering), whatever state it is in.
void reset_socket(boost::asio::ip::tcp::socket& socket) noexcept;

// Waits until `socket` is ready for `what`, bounded by `timeout` on `timer`:
// throws boost::system::system_error with boost::asio::error::timed_out at
// expiry, or with the wait's failure. Cancellation propagates.
boost::asio::awaitable<void> wait_ready(boost::asio::ip::tcp::socket& socket,
                                        boost::asio::steady_timer& timer,
                                        boost::asio::ip::tcp::socket::wait_type what,
                                        Seconds timeout);

// Queues `bytes` behind `pieces`; a piece that follows the last one in memory
// (the next line of one formatted batch) is joined to it, so that they go out
// as one.
void queue_piece(std::vector<std::string_view>& pieces, std::string_view bytes);

// What one write on a socket completed with: its error and the bytes written.
using WriteOutcome = std::tuple<boost::system::error_code, std::size_t>;

// Awaits `write`, an operation on `socket` made with
// boost::asio::as_tuple(boost::asio::use_awaitable), bounded by
// `stall_timeout` on `timer`: at expiry the socket's operations are cancelled
// and boost::system::system_error with boost::asio::error::timed_out is
// thrown. Otherwise returns what the write completed with.
boost::asio::awaitable<WriteOutcome> write_within(boost::asio::ip::tcp::socket& socket,
                                                  boost::asio::steady_timer& timer,
                                                  Seconds stall_timeout,
                                                  boost::asio::awaitable<WriteOutcome> write);

// Resolves the host name and connects to the first address that answers, on
// the calling coroutine's executor, with TCP_NODELAY set; throws
// boost::system::system_error.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp_socket(std::string hostname,
                                                                        std::int64_t port);

}  // namespace qls::siem
