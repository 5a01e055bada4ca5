#include "http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/logger.h"
#include "http/body_budget.h"
#include "http/workers.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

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

// A connection's socket as the reads of its requests see it: a read that
// brings bytes notes when, so that a request that stopped coming can be told
// from one still on its way.  Writes pass through.  Must outlive the
// operations that use it (it is a member of the connection).
class NotingStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;

  NotingStream(tcp::socket& socket, Clock::time_point* last_byte) : socket_(socket), last_byte_(last_byte) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto done, const MutableBuffers& b) {
          socket_.async_read_some(b, [last = last_byte_, done = std::move(done)](error_code ec, size_t n) mutable {
            if (n > 0) *last = Clock::now();
            std::move(done)(ec, n);
          });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket& socket_;
  Clock::time_point* last_byte_;
};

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
      : engine_(engine), addr_(std::move(addr)), limits_(limits),
        pool_(WorkerLimits{.max_threads = limits.max_handlers, .max_queued = limits.max_queued}),
        acceptor_(io_), retry_timer_(io_), registry_(std::make_shared<Registry>()),
        budget_(limits.max_bodies_held), discard_(16 * 1024) {}

  base::Status Open();
  base::Status Serve();
  void Shutdown() { asio::post(io_, [this] { StopOnIo(std::nullopt); }); }
  uint16_t port() const { return port_; }

  asio::io_context& io() { return io_; }
  const Engine& engine() const { return *engine_; }
  const ServerLimits& limits() const { return limits_; }
  WorkerPool& pool() { return pool_; }
  BodyBudget& budget() { return budget_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }
  // Where draining connections read what they throw away (I/O thread only,
  // so one buffer serves them all).
  asio::mutable_buffer discard(size_t at_most) { return asio::buffer(discard_.data(), std::min(at_most, discard_.size())); }

  // Connection slots and the idle ones, oldest first (I/O thread only).
  void Opened() { ++open_; }
  void Closed();
  std::list<Session*>::iterator BecameIdle(Session* s);
  void BecameBusy(std::list<Session*>::iterator it) { idle_.erase(it); }
  // The connections reading a request's head or body, in no order (I/O
  // thread only).
  std::list<Session*>::iterator StartedReading(Session* s) {
    reading_.push_back(s);
    return std::prev(reading_.end());
  }
  void StoppedReading(std::list<Session*>::iterator it) { reading_.erase(it); }

 private:
  // Waits for a connection to arrive on the listener.
  void WaitForConnection();
  // Accepts the connections that arrived, as far as the limit allows.
  void AcceptArrived();
  // Looks again after the current back-off, or sooner at `at_most`: after a
  // temporary accept failure, or at the connection limit with no
  // connection idle or stalled.
  void BackOff(std::chrono::steady_clock::duration at_most = std::chrono::steady_clock::duration::max());
  // A connection slot may be free now: stops waiting out the back-off.
  void SlotFreed();
  // Whether a connection waits in the listen backlog.
  bool ConnectionWaiting() const;
  // Closes the connection idle longest; false when none is.
  bool EvictOldestIdle();
  // Closes the connection stalled longest (server.h); false when none is,
  // with `*next` set to when the next one turns stalled (or left as it is).
  bool EvictStalled(std::chrono::steady_clock::duration* next);
  void StopOnIo(std::optional<base::Error> failure);

  asio::io_context io_;
  const Engine* engine_;
  const std::string addr_;
  const ServerLimits limits_;
  WorkerPool pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};
  std::shared_ptr<Registry> registry_;
  uint16_t port_ = 0;
  // I/O thread only, from here on.
  bool stopping_ = false;
  bool at_limit_ = false;  // backing off because every slot is taken by a busy connection
  std::optional<std::chrono::steady_clock::time_point> limit_logged_, stall_logged_;
  size_t open_ = 0;
  std::list<Session*> idle_;
  std::list<Session*> reading_;
  BodyBudget budget_;  // declared after io_: waiting sessions it holds go first
  std::vector<char> discard_;
  std::optional<base::Error> failure_;
};

namespace {

// One connection: reads a request, hands it to the worker pool, writes the
// answer, and reads the next while the connection is kept alive.  Everything
// but the request's chain runs on the I/O thread.  Every way a connection
// ends goes through Close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server)
      : socket_(std::move(socket)), reader_(socket_, &last_byte_), server_(server), limits_(server->limits()),
        registry_(server->registry()), buffer_(limits_.max_header_bytes + size_t{1}) {}

  ~Session() {
    std::lock_guard<std::mutex> lock(registry_->mu);
    registry_->sessions.erase(this);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> lock(registry_->mu);
      registry_->sessions.emplace(this, weak_from_this());
    }
    server_->Opened();
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    ReadHeader();
  }

  // For an idle connection waiting for a request: whether bytes of one
  // (or its end) arrived that the I/O thread has not looked at yet.  The
  // connection then counts as busy from now on.
  bool RequestArrived() {
    if (draining_) return false;
    pollfd p{};
    p.fd = socket_.native_handle();
    p.events = POLLIN;
    if (::poll(&p, 1, 0) <= 0) return false;
    SetIdle(false);
    return true;
  }

  // For a connection reading a request: when it turns (or turned) stalled,
  // by the rule of server.h.
  std::chrono::steady_clock::time_point StalledSince() const {
    return std::min(last_byte_ + limits_.stall_time, read_since_ + limits_.slow_request_time);
  }

  // For a connection reading a request: whether bytes of it arrived that
  // the I/O thread has not read yet, which count as come now.
  bool NoteArrivedBytes() {
    pollfd p{};
    p.fd = socket_.native_handle();
    p.events = POLLIN;
    if (::poll(&p, 1, 0) <= 0) return false;
    last_byte_ = std::chrono::steady_clock::now();
    return true;
  }

  // Ends the connection at once; the running request's context is
  // cancelled.  Gives back its slot and what it holds of the body budget
  // (a body that a handler still holds is given back when it is answered).
  void Close() {
    if (closed_) return;
    closed_ = true;
    SetIdle(false);
    SetReading(false);
    server_->Closed();
    if (waiting_for_room_) {
      server_->budget().Cancel(waiting_for_room_);
      waiting_for_room_ = 0;
    }
    if (!handling_) ReleaseBody();
    if (cancel_) cancel_();
    if (drain_timer_) drain_timer_->cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void SetIdle(bool idle) {
    if (idle == idle_) return;
    idle_ = idle;
    if (idle) {
      idle_at_ = server_->BecameIdle(this);
    } else {
      server_->BecameBusy(idle_at_);
    }
  }

  // Reading a request's head, or its body: the stall clocks start anew.
  void SetReading(bool reading) {
    if (reading == reading_) return;
    reading_ = reading;
    if (reading) {
      read_since_ = last_byte_ = std::chrono::steady_clock::now();
      reading_at_ = server_->StartedReading(this);
    } else {
      server_->StoppedReading(reading_at_);
    }
  }

  void ReleaseBody() {
    if (reserved_ == 0) return;
    const size_t bytes = reserved_;
    reserved_ = 0;
    server_->budget().Release(bytes);
  }

  // Waits for the next request.  Until its first byte the connection is
  // idle, and holds no buffer.
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(limits_.max_header_bytes);
    // The body's limit depends on the route: checked once the head is read.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (buffer_.size() > 0) return ReadHead();  // pipelined: already here
    SetIdle(true);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      self->SetIdle(false);
      if (ec) return self->Close();
      self->ReadHead();
    });
  }

  void ReadHead() {
    SetReading(true);
    bhttp::async_read_header(reader_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t n) { self->OnHeader(ec, n); });
  }

  // `size`: the bytes of the head, its blank line included.
  void OnHeader(error_code ec, size_t size) {
    SetReading(false);
    if (ec) return OnReadError(ec);
    const auto& m = parser_->get();
    // The parser bounds the request line and the fields each on its own.
    if (size > limits_.max_header_bytes) return Refuse(431);
    if (static_cast<size_t>(std::distance(m.begin(), m.end())) > limits_.max_header_fields) return Refuse(431);
    const auto target = m.target();
    path_.clear();
    query_.clear();
    if (!ParseTarget(std::string_view(target.data(), target.size()), &path_, &query_)) return Refuse(400);
    size_t limit = server_->engine().BodyLimit(std::string(m.method_string()), path_);
    if (limit == 0) limit = limits_.max_body_bytes;
    const auto length = parser_->content_length();
    if (length && *length > limit) return Refuse(413);
    parser_->body_limit(limit);  // a chunked body is counted as it comes
    const size_t need = parser_->is_done() ? 0 : length ? static_cast<size_t>(*length) : limit;
    waiting_for_room_ = server_->budget().Reserve(need, [self = shared_from_this(), need] {
      self->waiting_for_room_ = 0;
      self->reserved_ = need;
      ++self->watch_gen_;  // the watch below is over
      error_code ec;
      self->socket_.cancel(ec);
      self->ReadBody();
    });
    if (waiting_for_room_ != 0) {  // waits, unread, holding no thread and no more buffer than it must
      buffer_.shrink_to_fit();
      return WatchPeer();
    }
    reserved_ = need;
    ReadBody();
  }

  // Reads the body, with room for it reserved.
  void ReadBody() {
    SetReading(true);
    const auto& m = parser_->get();
    if (!parser_->is_done() && beast::iequals(m[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, m.version());
      bhttp::async_write(socket_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadRest();
      });
      return;
    }
    ReadRest();
  }

  void ReadRest() {
    bhttp::async_read(reader_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnReadError(error_code ec) {
    if (closed_) return;
    // A head that fills the buffer has passed the header limit.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Refuse(431);
    if (ec == bhttp::error::body_limit) return Refuse(413);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(400);
    }
    Close();
  }

  // Answers a request that never reaches the chain, then ends the
  // connection after a drain.
  void Refuse(int status) {
    parser_.reset();
    ReleaseBody();
    refusing_ = true;
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    Write(Response{status, {}, {}, {}, {}});
  }

  void OnBody(error_code ec) {
    SetReading(false);
    if (ec) return OnReadError(ec);
    auto m = parser_->release();
    parser_.reset();
    Request req;
    req.path = std::move(path_);
    req.raw_query = std::move(query_);
    req.method = std::string(m.method_string());
    for (const auto& f : m) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(m.body());
    if (req.body.capacity() > req.body.size() * 2) req.body.shrink_to_fit();  // a chunked body grew by doubling
    if (reserved_ > req.body.size()) {  // keep only what the body takes
      server_->budget().Release(reserved_ - req.body.size());
      reserved_ = req.body.size();
    }
    req.client_addr = ClientAddress(socket_);
    keep_alive_ = m.keep_alive();
    version_ = m.version();
    head_ = m.method() == bhttp::verb::head;
    m = {};

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    handling_ = true;
    WatchPeer();
    const bool accepted = server_->pool().Submit([self = shared_from_this(), req = std::move(req), ctx = ctx,
                                                  guard = asio::make_work_guard(server_->io())]() mutable {
      Response res;
      try {
        res = self->server_->engine().Serve(req, ctx);
      } catch (const std::exception& e) {
        base::Logf("recovered from a failure while serving {} {}: {}", req.method, req.path, e.what());
        res = Response{500, {}, {}, {}, {}};
      }
      req = Request{};  // the body is given back below: it must be gone by then
      asio::post(self->server_->io(), [self, res = std::move(res)]() mutable { self->OnServed(std::move(res)); });
    });
    if (!accepted) OnServed(Response{503, {}, {}, {}, {}});  // every handler busy and the queue full
  }

  // While a request waits for room for its body or is handled, notices the
  // client closing its end: a waiting request ends with its connection, a
  // handled one has its context cancelled.  Data from the client (the body
  // on its way, or a next request already sent) ends the watch.
  void WatchPeer() {
    const uint64_t gen = ++watch_gen_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->watch_gen_ || self->closed_) return;
      char b;
      const ssize_t n = ::recv(self->socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchPeer();
      if (self->waiting_for_room_) return self->Close();
      if (self->cancel_) self->cancel_();
    });
  }

  void OnServed(Response res) {
    ++watch_gen_;  // the pending watch, if any, is void
    handling_ = false;
    ReleaseBody();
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
    bhttp::async_write(socket_, *out, [self = shared_from_this(), out](error_code ec, size_t) mutable {
      out.reset();
      if (ec || self->closed_) return self->Close();
      if (self->refusing_) return self->Drain();
      if (!self->keep_alive_) return self->Close();
      // Nothing of this request stays with the connection.
      self->buffer_.shrink_to_fit();
      self->ReadHeader();
    });
  }

  // After a refusal: the answer is sent; the client is told that nothing
  // more comes, and what it still sends is read and thrown away until it
  // closes, drain_bytes are read or drain_time passes.
  void Drain() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    drained_ = buffer_.size();
    buffer_.clear();
    buffer_.shrink_to_fit();
    draining_ = true;
    SetIdle(true);
    drain_timer_ = std::make_unique<asio::steady_timer>(server_->io(), limits_.drain_time);
    drain_timer_->async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
    DrainSome();
  }

  void DrainSome() {
    if (drained_ >= limits_.drain_bytes) return Close();
    socket_.async_read_some(server_->discard(limits_.drain_bytes - drained_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->drained_ += n;
                              self->DrainSome();
                            });
  }

  tcp::socket socket_;
  std::chrono::steady_clock::time_point last_byte_;  // of the request being read
  NotingStream reader_;  // reads of requests go through it
  Server::Impl* server_;
  const ServerLimits& limits_;
  std::shared_ptr<Registry> registry_;
  beast::flat_buffer buffer_;  // at most a head's worth: a body passes through it
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string path_, query_;  // of the request being read
  std::function<void()> cancel_;  // of the request being handled
  uint64_t watch_gen_ = 0;
  size_t reserved_ = 0;                     // body bytes held in the budget
  BodyBudget::Ticket waiting_for_room_ = 0;  // waiting for the budget
  bool handling_ = false;                   // the request is with the worker pool
  bool idle_ = false;
  std::list<Session*>::iterator idle_at_;   // while idle_
  bool reading_ = false;                    // a head, or a body with room for it
  std::list<Session*>::iterator reading_at_;  // while reading_
  std::chrono::steady_clock::time_point read_since_;  // the head's or body's start
  std::unique_ptr<asio::steady_timer> drain_timer_;
  size_t drained_ = 0;
  bool draining_ = false;
  bool refusing_ = false;
  bool closed_ = false;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

void Server::Impl::Closed() {
  --open_;
  SlotFreed();
}

std::list<Session*>::iterator Server::Impl::BecameIdle(Session* s) {
  idle_.push_back(s);
  SlotFreed();
  return std::prev(idle_.end());
}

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
  acceptor_.non_blocking(true, ec);  // connections are taken when they arrive, without waiting
  if (ec) return fail("listen");
  if (auto st = pool_.Start(); !st) return base::Fail(fmt::format("listen tcp {}: {}", addr_, st.error().text()));
  return base::OK();
}

void Server::Impl::WaitForConnection() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (stopping_) return;
    if (ec) return StopOnIo(base::Error(fmt::format("accept tcp {}: {}", addr_, ec.message())));
    AcceptArrived();
  });
}

void Server::Impl::AcceptArrived() {
  // A batch at a time, so that a flood of connections does not keep the
  // connections already open waiting.
  for (int i = 0; i < 64; ++i) {
    if (open_ >= limits_.max_connections) {
      if (!idle_.empty() && !ConnectionWaiting()) return WaitForConnection();  // no one to make room for yet
      auto next_stall = std::chrono::steady_clock::duration::max();
      if (!EvictOldestIdle() && !(ConnectionWaiting() && EvictStalled(&next_stall))) {
        at_limit_ = true;
        const auto now = std::chrono::steady_clock::now();
        if (!limit_logged_ || now - *limit_logged_ > std::chrono::minutes(1)) {
          limit_logged_ = now;
          base::Logf("http: {} connections open and none idle or stalled; new connections wait", open_);
        }
        return BackOff(next_stall);
      }
    }
    error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);  // the listener does not block
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitForConnection();
    if (ec) {
      if (!IsTemporary(ec)) {
        return StopOnIo(base::Error(fmt::format("accept tcp {}: {}", addr_, base::ErrnoText(ec.value()))));
      }
      at_limit_ = false;
      BackOff();
      base::Logf("http: accept error: {}; retrying in {}ms", base::ErrnoText(ec.value()), retry_delay_.count());
      return;
    }
    retry_delay_ = std::chrono::milliseconds(0);
    at_limit_ = false;
    std::make_shared<Session>(std::move(socket), this)->Start();
  }
  asio::post(io_, [this] {  // the rest of the batch
    if (!stopping_) AcceptArrived();
  });
}

void Server::Impl::BackOff(std::chrono::steady_clock::duration at_most) {
  retry_delay_ = retry_delay_.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(retry_delay_ * 2, std::chrono::milliseconds(1000));
  retry_timer_.expires_after(std::min<std::chrono::steady_clock::duration>(retry_delay_, at_most));
  retry_timer_.async_wait([this](error_code) {
    if (!stopping_) AcceptArrived();
  });
}

void Server::Impl::SlotFreed() {
  // Cancelling makes the timer's wait end now, and it looks again.
  if (at_limit_ && !stopping_) {
    at_limit_ = false;
    retry_timer_.cancel();
  }
}

bool Server::Impl::EvictOldestIdle() {
  while (!idle_.empty()) {
    Session* oldest = idle_.front();
    if (oldest->RequestArrived()) continue;  // not idle after all: it left the list
    oldest->Close();  // leaves the list and its slot
    return true;
  }
  return false;
}

bool Server::Impl::EvictStalled(std::chrono::steady_clock::duration* next) {
  const auto now = std::chrono::steady_clock::now();
  Session* oldest = nullptr;
  std::chrono::steady_clock::time_point oldest_since;
  for (Session* s : reading_) {
    auto since = s->StalledSince();
    // Bytes not yet read still count as progress, unless the request is
    // stalled for being slow.
    if (since <= now && s->NoteArrivedBytes()) since = s->StalledSince();
    if (since > now) {
      *next = std::min(*next, since - now);
      continue;
    }
    if (!oldest || since < oldest_since) {
      oldest = s;
      oldest_since = since;
    }
  }
  if (!oldest) return false;
  if (!stall_logged_ || now - *stall_logged_ > std::chrono::minutes(1)) {
    stall_logged_ = now;
    base::Logf("http: {} connections open and none idle; closing those whose requests stalled", open_);
  }
  oldest->Close();  // leaves the list and its slot
  return true;
}

bool Server::Impl::ConnectionWaiting() const {
  pollfd p{};
  p.fd = const_cast<tcp::acceptor&>(acceptor_).native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) > 0;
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
  WaitForConnection();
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
