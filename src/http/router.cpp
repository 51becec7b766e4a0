/*
 * Maps an exact method and path to a handler. Registrations, grouped or not, all end in
 * Router::Handle, which also keeps the ordered list for Routes. Route runs the middleware, then
 * returns the matching handler for the caller to run.
 */
#include <functional>

#include "http/http.h"

namespace http {

namespace {
constexpr std::string_view kNotFoundBody = "404 page not found";
constexpr std::string_view kPlainText = "text/plain";
}  // namespace

std::size_t Router::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.path);
  // Without the factor, a method equal to its path would always hash to 0.
  return h ^ (std::hash<std::string_view>{}(k.method) * 31);
}

void Router::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view path, Handler handler) {
  Key key{std::string(method), std::string(path)};
  // Registering again swaps the handler but keeps the route's first place in the order.
  auto [it, inserted] = routes_.insert_or_assign(key, std::move(handler));
  if (inserted) order_.push_back(key.method + " " + key.path);
}

void Router::RouteGroup::POST(std::string_view path, Handler handler) {
  Handle("POST", path, std::move(handler));
}

void Router::RouteGroup::GET(std::string_view path, Handler handler) {
  Handle("GET", path, std::move(handler));
}

void Router::RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  // Plain concatenation, no slash added: "/v1" and "users" give "/v1users".
  router_.Handle(method, prefix_ + std::string(path), std::move(handler));
}

const Handler* Router::Route(Context& ctx) const {
  for (const Handler& m : middleware_) {
    m(ctx);
    if (ctx.Aborted()) return nullptr;
  }
  // The lookup key lives in a thread-local buffer that keeps its capacity between requests.
  thread_local Key key;
  key.method.assign(ctx.Method());
  key.path.assign(ctx.Path());
  auto it = routes_.find(key);
  if (it != routes_.end()) return &it->second;
  // Middleware may answer without aborting; that answer then stands instead of the 404.
  if (!ctx.Written()) {
    ctx.Write(core::Answer{404, std::string(kPlainText), std::string(kNotFoundBody)});
  }
  return nullptr;
}

std::vector<std::string> Router::Routes() const { return order_; }

}  // namespace http
