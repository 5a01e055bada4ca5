/*
 * Runs a request's handlers in order and gathers the one answer they build. The state of the run
 * is a single index into the chain, shared by nested Next calls and by Abort: moving it is what
 * starts, continues or stops handlers. JSON, Data and AbortWithStatus each replace the answer
 * whole, keeping only its headers, so the last call wins.
 */
#include "http/context.h"

namespace http {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

RequestContext::RequestContext(const Request& req, base::Context ctx, HandlersChain chain)
    : req_(req), ctx_(std::move(ctx)), chain_(std::move(chain)) {}

std::string_view RequestContext::Header(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void RequestContext::Next() {
  // The index starts at the largest size_t, so the first increment wraps it to 0. With three
  // handlers, if handler 0 calls Next, the inner loop runs 1 and 2 and leaves the index at 3; the
  // outer loop then steps to 4 and ends, so none runs twice.
  ++index_;
  while (index_ < chain_.size()) {
    chain_[index_](*this);
    ++index_;
  }
}

// Half the range of size_t leaves room on both sides: the increments still to come in Next neither
// wrap it nor bring it back below the chain's size.
void RequestContext::Abort() { index_ = kAborted; }

bool RequestContext::IsAborted() const { return index_ >= kAborted; }

void RequestContext::AbortWithStatus(int status) {
  res_ = Response{status, {}, {}, {}, std::move(res_.headers)};
  Abort();
}

void RequestContext::AbortWithError(int status, base::Error err) {
  AbortWithStatus(status);
  Error(std::move(err));
}

void RequestContext::JSON(int status, std::string body) {
  res_ = Response{status, std::string(kContentTypeJSON), {}, std::move(body), std::move(res_.headers)};
}

void RequestContext::Data(int status, std::string content_type, std::string body) {
  res_ = Response{status, std::move(content_type), {}, std::move(body), std::move(res_.headers)};
}

void RequestContext::AddHeader(std::string name, std::string value) {
  res_.headers.emplace_back(std::move(name), std::move(value));
}

void RequestContext::Error(base::Error err) { errors_.push_back(std::move(err)); }

void RequestContext::Set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

std::string RequestContext::GetString(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

}  // namespace http
