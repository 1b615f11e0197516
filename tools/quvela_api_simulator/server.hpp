// The sockets of the simulator: the HTTPS port for the log endpoints (and
// the control paths) and the optional plain HTTP control port.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <optional>

#include "simulator.hpp"

namespace qls::simulator {

// Accepts connections on both acceptors and serves HTTP/1.1 keep-alive requests on them until the
// io_context stops. The acceptors must outlive the io_context's run.
void start_serving(boost::asio::ip::tcp::acceptor& https_acceptor, boost::asio::ssl::context& tls,
                   boost::asio::ip::tcp::acceptor* control_acceptor, Simulator& simulator,
                   bool verbose);

}  // namespace qls::simulator
