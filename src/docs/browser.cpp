// The document browser: GET "/swagger/*any" on the service's own HTTP server.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/answer.h"
#include "core/json.h"
#include "core/logs.h"
#include "docs/docs.h"
#include "http/http.h"

namespace docs {

namespace {

constexpr std::string_view kPrefix = "/swagger/";
constexpr std::string_view kNotFound = "404 page not found";

// The start page's script: the browser of the embedded files, told where the document is. No
// validator: it would send the document to an outside service.
std::string Initializer(std::string_view doc_url) {
  std::string url;
  core::json::AppendString(url, doc_url);
  return "window.onload = function() {\n"
         "  window.ui = SwaggerUIBundle({\n"
         "    url: " +
         url +
         ",\n"
         "    dom_id: '#swagger-ui',\n"
         "    deepLinking: true,\n"
         "    validatorUrl: null,\n"
         "    presets: [\n"
         "      SwaggerUIBundle.presets.apis,\n"
         "      SwaggerUIStandalonePreset\n"
         "    ],\n"
         "    plugins: [\n"
         "      SwaggerUIBundle.plugins.DownloadUrl\n"
         "    ],\n"
         "    layout: \"StandaloneLayout\"\n"
         "  });\n"
         "};\n";
}

const File* Find(std::string_view name) {
  const auto& files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

void AddRoute(http::Router& router, std::string doc) {
  // Everything is in memory, so answering on the I/O thread blocks nothing.
  router.Use([doc = std::move(doc), initializer = Initializer(kDocURL)](http::Context& c) {
    const std::string_view path = c.Path();
    if (c.Method() != "GET" || path.substr(0, kPrefix.size()) != kPrefix) return;  // 404
    c.Abort();
    const std::string_view name = path.substr(kPrefix.size());
    if (name.ends_with("doc.json")) {
      auto text = Read(doc);
      if (!text) {
        logs::Errorf("swagger: %v", text.error());
        c.Write(core::Answer{500, "text/plain; charset=utf-8", text.error().Text()});
        return;
      }
      c.Write(core::Answer{200, "application/json", std::move(text).value()});
      return;
    }
    if (name.empty()) {
      c.SetHeader("Location", "/swagger/index.html");
      c.Write(core::Answer{301, "text/plain; charset=utf-8", ""});
      return;
    }
    if (name == "swagger-initializer.js") {
      c.Write(core::Answer{200, "application/javascript; charset=utf-8", initializer});
      return;
    }
    if (const File* f = Find(name)) {
      c.Write(core::Answer{200, std::string(f->content_type), std::string(f->bytes)});
      return;
    }
    c.Write(core::Answer{404, "text/plain", std::string(kNotFound)});
  });
}

Browser::Browser() : router_(std::make_unique<http::Router>()) { AddRoute(*router_); }

Browser::~Browser() { Stop(); }

core::Error Browser::Start(uint16_t port) {
  Stop();
  http::Options options;
  options.port = port;
  // A page and its files for one reader at a time: a few threads are plenty.
  options.io_threads = 2;
  options.min_workers = 1;
  options.max_workers = 4;
  options.max_body = 64 << 10;
  server_ = std::make_unique<http::Server>(options, *router_);
  if (core::Error err = server_->Start()) {
    server_.reset();
    return err;
  }
  return {};
}

void Browser::Stop() {
  if (server_) {
    server_->Stop();
    server_.reset();
  }
}

uint16_t Browser::Port() const { return server_ ? server_->Port() : 0; }

std::unique_ptr<Browser> StartInDebug(std::string_view run_mode, uint16_t port) {
  if (run_mode != "debug") return nullptr;
  auto browser = std::make_unique<Browser>();
  if (core::Error err = browser->Start(port)) {
    // The service goes on without its document.
    logs::Errorf("swagger server failed:%v", err);
    return nullptr;
  }
  return browser;
}

}  // namespace docs
