#include "http/server.h"

#include <sys/socket.h>
#include <time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/logger.h"
#include "http/workers.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 1 << 20;

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a request target into its percent-decoded path and its raw query.
// Accepts the origin form ("/p?q") and the absolute form ("http://h/p?q").
bool ParseTarget(std::string_view target, std::string* path, std::string* query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    const size_t end = target.find_first_of("/?");
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
  }
  std::string_view raw = target;
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    raw = target.substr(0, q);
    *query = std::string(target.substr(q + 1));
  }
  if (raw.empty() && !query->empty()) raw = "/";
  if (raw.empty() && target.empty()) raw = "/";
  if (!raw.starts_with('/')) return false;
  path->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path->push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string ClientAddress(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// Accept failures that pass: out of descriptors or memory, an aborted
// handshake.  Serving goes on after a pause.
bool IsTemporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

class Session;

// The live connections, for Shutdown; shared with the sessions so that a
// session may end after the server.
struct Registry {
  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

}  // namespace

class Server::Impl {
 public:
  Impl(const Engine* engine, std::string addr, ServerLimits limits)
      : engine_(engine), addr_(std::move(addr)),
        pool_(WorkerLimits{.max_threads = limits.max_handlers, .max_queued = limits.max_queued}),
        acceptor_(io_), retry_timer_(io_), registry_(std::make_shared<Registry>()) {}

  base::Status Open();
  base::Status Serve();
  void Shutdown() { asio::post(io_, [this] { StopOnIo(std::nullopt); }); }
  uint16_t port() const { return port_; }

  asio::io_context& io() { return io_; }
  const Engine& engine() const { return *engine_; }
  WorkerPool& pool() { return pool_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void DoAccept();
  void StopOnIo(std::optional<base::Error> failure);

  asio::io_context io_;
  const Engine* engine_;
  const std::string addr_;
  WorkerPool pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::shared_ptr<Registry> registry_;
  uint16_t port_ = 0;
  bool stopping_ = false;  // I/O thread only
  std::optional<base::Error> failure_;
};

namespace {

// One connection: reads a request, hands it to the worker pool, writes the
// answer, and reads the next while the connection is kept alive.  Everything
// but the request's chain runs on the I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server)
      : socket_(std::move(socket)), server_(server), registry_(server->registry()) {}

  ~Session() {
    std::lock_guard<std::mutex> lock(registry_->mu);
    registry_->sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(registry_->mu);
      registry_->sessions.emplace(this, weak_from_this());
    }
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    ReadHeader();
  }

  // Ends the connection at once; the running request's context is cancelled.
  void Close() {
    closed_ = true;
    if (cancel_) cancel_();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& m = parser_->get();
    if (!parser_->is_done() && beast::iequals(m[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, m.version());
      bhttp::async_write(socket_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnReadError(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit) return Refuse(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(400);
    }
    Close();
  }

  // Answers a request that never reaches the chain, then closes.
  void Refuse(int status) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(Response{status, {}, {}, {}, {}});
  }

  void OnBody(error_code ec) {
    if (ec) return OnReadError(ec);
    auto m = parser_->release();
    Request req;
    const auto target = m.target();
    if (!ParseTarget(std::string_view(target.data(), target.size()), &req.path, &req.raw_query)) {
      return Refuse(400);
    }
    req.method = std::string(m.method_string());
    for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(m.body());
    req.client_addr = ClientAddress(socket_);
    keep_alive_ = m.keep_alive();
    version_ = m.version();
    head_ = m.method() == bhttp::verb::head;

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    WatchPeer();
    const bool accepted = server_->pool().Submit([self = shared_from_this(), req = std::move(req), ctx = ctx,
                                                  guard = asio::make_work_guard(server_->io())]() {
      Response res;
      try {
        res = self->server_->engine().Serve(req, ctx);
      } catch (const std::exception& e) {
        base::Logf("recovered from a failure while serving {} {}: {}", req.method, req.path, e.what());
        res = Response{500, {}, {}, {}, {}};
      }
      asio::post(self->server_->io(), [self, res = std::move(res)]() mutable { self->OnServed(std::move(res)); });
    });
    if (!accepted) OnServed(Response{503, {}, {}, {}});  // every handler busy and the queue full
  }

  // While a request is handled, notices the client closing its end: the
  // request's context is then cancelled.  Data from the client (a next
  // request already sent) ends the watch.
  void WatchPeer() {
    const uint64_t gen = ++watch_gen_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->watch_gen_ || self->closed_) return;
      char b;
      const ssize_t n = ::recv(self->socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchPeer();
      if (self->cancel_) self->cancel_();
    });
  }

  void OnServed(Response res) {
    ++watch_gen_;  // the pending watch, if any, is void
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (closed_) return;
    error_code ec;
    socket_.cancel(ec);
    Write(std::move(res));
  }

  void Write(Response res) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(res.status), version_);
    out->set(bhttp::field::date, HttpDate());
    if (!res.content_type.empty()) out->set(bhttp::field::content_type, res.content_type);
    if (!res.location.empty()) out->set(bhttp::field::location, res.location);
    for (const auto& [name, value] : res.headers) out->insert(name, value);
    out->content_length(res.body.size());
    if (!head_) out->body() = std::move(res.body);
    out->keep_alive(keep_alive_);
    bhttp::async_write(socket_, *out, [self = shared_from_this(), out](error_code ec, size_t) {
      if (ec || !self->keep_alive_ || self->closed_) return self->Close();
      self->ReadHeader();
    });
  }

  tcp::socket socket_;
  Server::Impl* server_;
  std::shared_ptr<Registry> registry_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::function<void()> cancel_;  // of the request being handled
  uint64_t watch_gen_ = 0;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

base::Status Server::Impl::Open() {
  const size_t colon = addr_.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen tcp {}: address {}: missing port in address", addr_, addr_));
  }
  std::string host = addr_.substr(0, colon);
  const std::string port = addr_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  error_code ec;
  tcp::resolver resolver(io_);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return base::Fail(fmt::format("listen tcp {}: lookup {}: {}", addr_, host.empty() ? port : host,
                                  ec ? ec.message() : "no such host"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  const bool any = host.empty();
  if (any) ep = tcp::endpoint(tcp::v6(), ep.port());

  const auto fail = [&](std::string_view op) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", addr_, op, base::ErrnoText(ec.value())));
  };
  acceptor_.open(ep.protocol(), ec);
  if (ec && any) {  // no IPv6 here: all IPv4 addresses
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  if (any && ep.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port_ = acceptor_.local_endpoint(ec).port();
  if (auto st = pool_.Start(); !st) return base::Fail(fmt::format("listen tcp {}: {}", addr_, st.error().text()));
  return base::OK();
}

void Server::Impl::DoAccept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping_) return;
    if (ec) {
      if (!IsTemporary(ec)) {
        return StopOnIo(base::Error(fmt::format("accept tcp {}: {}", addr_, base::ErrnoText(ec.value()))));
      }
      retry_delay_ = retry_delay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(retry_delay_ * 2, std::chrono::milliseconds(1000));
      base::Logf("http: accept error: {}; retrying in {}ms", base::ErrnoText(ec.value()), retry_delay_.count());
      retry_timer_.expires_after(retry_delay_);
      retry_timer_.async_wait([this](error_code ec) {
        if (!ec && !stopping_) DoAccept();
      });
      return;
    }
    retry_delay_ = std::chrono::milliseconds(0);
    std::make_shared<Session>(std::move(socket), this)->Start();
    DoAccept();
  });
}

void Server::Impl::StopOnIo(std::optional<base::Error> failure) {
  if (stopping_) return;
  stopping_ = true;
  failure_ = std::move(failure);
  error_code ec;
  acceptor_.close(ec);
  retry_timer_.cancel();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(registry_->mu);
    for (auto& [p, weak] : registry_->sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Close();
}

base::Status Server::Impl::Serve() {
  DoAccept();
  io_.run();  // ends once the listener and every connection are closed and no handler runs
  pool_.Shutdown();
  if (failure_) return base::Fail(*failure_);
  return base::OK();
}

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr, const Engine* engine,
                                                     ServerLimits limits) {
  auto impl = std::make_unique<Impl>(engine, addr, limits);
  if (auto st = impl->Open(); !st) return base::Fail(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
uint16_t Server::port() const { return impl_->port(); }
base::Status Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace http
