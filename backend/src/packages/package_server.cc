#include "packages/package_server.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace tandrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct PackageServer::Shared {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::shared_ptr<const PackageBytes> package;
};

namespace {

using Body = http::span_body<const char>;

// One connection: read a request (discarding its body), answer it with the
// package, and go on while the client keeps the connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const PackageBytes> package)
      : socket_(std::move(socket)), package_(std::move(package)) {}

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    // Bodies are discarded, never held, so any length is fine.  (An empty
    // optional would read as a limit below every length.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Requests are not judged by their headers either; only a head too large
    // to be anything but garbage (1 MiB) ends the connection.
    parser_->header_limit(1 << 20);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Close();
    // A client that waits for leave before sending its body gets it.  The
    // body is read (and dropped) before answering, so that the next request
    // on this connection starts where it should.
    const auto& req = parser_->get();
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      interim_.emplace(std::move(cont));
      http::async_write(socket_, *interim_, [self = shared_from_this()](beast::error_code ec, size_t) {
        self->interim_.reset();
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Respond();
    auto& body = parser_->get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      self->ReadBody();
    });
  }

  void Respond() {
    const auto& req = parser_->get();
    response_.emplace(http::status::ok, req.version() == 10 ? 10 : 11);
    response_->body() = Body::value_type(package_->data(), package_->size());
    response_->prepare_payload();
    response_->keep_alive(req.keep_alive());
    serializer_.emplace(*response_);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); };
    if (req.method() == http::verb::head) {
      http::async_write_header(socket_, *serializer_, std::move(done));
    } else {
      http::async_write(socket_, *serializer_, std::move(done));
    }
  }

  void OnWritten(beast::error_code ec) {
    const bool keep = response_->keep_alive();
    serializer_.reset();
    response_.reset();
    // end_of_stream only says the message asked for the connection to end.
    if (ec && ec != http::error::end_of_stream) return Close();
    if (!keep) return Close();
    ReadHeader();
  }

  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  std::shared_ptr<const PackageBytes> package_;
  beast::flat_buffer buffer_;
  std::array<char, 16384> scratch_;  // where discarded request bodies land
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<http::response<http::empty_body>> interim_;
  std::optional<http::response<Body>> response_;
  std::optional<http::response_serializer<Body>> serializer_;
};

void Accept(const std::shared_ptr<PackageServer::Shared>& shared) {
  shared->acceptor.async_accept([shared](beast::error_code ec, tcp::socket socket) {
    if (!shared->acceptor.is_open()) return;  // closed: stop accepting
    if (ec) {
      // Out of descriptors or a connection that died in the queue: try again
      // shortly instead of spinning.
      shared->retry.expires_after(std::chrono::milliseconds(10));
      shared->retry.async_wait([shared](beast::error_code) {
        if (shared->acceptor.is_open()) Accept(shared);
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), shared->package)->Start();
    Accept(shared);
  });
}

}  // namespace

PackageServer::PackageServer(std::shared_ptr<Shared> shared, uint16_t port) : shared_(std::move(shared)), port_(port) {}

base::Result<std::unique_ptr<PackageServer>> PackageServer::Start(std::shared_ptr<const PackageBytes> package,
                                                                  const std::string& host, uint16_t port) {
  auto fail = [&](const beast::error_code& ec) {
    return base::Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  };
  auto shared = std::make_shared<Shared>();
  shared->package = std::move(package);
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(ec);
  const tcp::endpoint endpoint(address, port);
  auto& acceptor = shared->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  const uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);

  Accept(shared);
  // The thread owns a reference: the state lives until the last connection
  // has ended, whatever happens to the PackageServer object.
  try {
    std::thread([shared] { shared->ioc.run(); }).detach();
  } catch (const std::system_error& e) {
    // Close the listener and let the cancelled accept end here, so that its
    // handler drops the state.
    beast::error_code ignored;
    shared->acceptor.close(ignored);
    shared->ioc.run();
    return base::Fail("start the package server: " + e.code().message());
  }
  return std::unique_ptr<PackageServer>(new PackageServer(std::move(shared), bound));
}

PackageServer::~PackageServer() { Close(); }

void PackageServer::Close() {
  std::call_once(closed_, [this] {
    // The acceptor belongs to the serving thread; close it there and wait, so
    // that the port refuses connections once this returns.
    std::promise<void> done;
    asio::post(shared_->ioc, [shared = shared_, &done] {
      beast::error_code ignored;
      shared->acceptor.close(ignored);
      shared->retry.cancel();
      done.set_value();
    });
    done.get_future().wait();
  });
}

}  // namespace tandrel
