// The reference for the idle benchmark: the smallest loopback server of the same kind, an Asio
// acceptor on 127.0.0.1 with one 30 s timer, doing nothing else.
#include <boost/asio.hpp>
#include <iostream>

int main() {
  boost::asio::io_context io(1);
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::cout << acceptor.local_endpoint().port() << std::endl;
  boost::asio::steady_timer timer(io);
  std::function<void()> tick = [&] {
    timer.expires_after(std::chrono::seconds(30));
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) tick();
    });
  };
  tick();
  acceptor.async_accept([](boost::system::error_code, boost::asio::ip::tcp::socket) {});
  io.run();
}
