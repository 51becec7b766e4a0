// The service's API document (Swagger 2.0) and the browser that shows it.
//
// The document is a text template with six placeholders ({{ marshal .Schemes }},
// {{.Description}}, {{.Title}}, {{.Version}}, {{.Host}}, {{.BasePath}}) filled from SwaggerInfo
// by ReadDoc. Its paths describe the admin routes, each with its tag, summary, parameters and
// answer definition; the answer definitions are derived from the answer records' field tables,
// so they cannot drift from what the handlers write. At process start the document's reader is
// registered under the name "swagger" (Read).
//
// The browser: in debug mode only, StartInDebug serves GET "/swagger/*any" on port 8076 with
// the service's own HTTP server. A path under "/swagger/" ending in "doc.json" answers the
// document ("application/json"); "/swagger/" redirects to "/swagger/index.html", whose page
// fetches "./swagger/doc.json"; every other path under "/swagger/" is one of the browser's
// files (npm swagger-ui-dist, embedded in the executable at build time), or 404. Anything else
// is 404.
//
// Thread-safe: ReadDoc and Read are pure after start-up (registration happens during static
// initialisation); a Browser is started and stopped by one owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace http {
class Router;
class Server;
}  // namespace http

namespace docs {

// The values the template is filled with.
struct SwaggerInfo {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
};

// The service's values: "0.1", no host, "/v1", no schemes, "亲友圈 API", and the description.
const SwaggerInfo& Info();

// The document template, as built from the route descriptions (placeholders unfilled).
const std::string& Template();

// Fills `tmpl` from `info` the way ReadDoc does: line breaks of the description become the two
// characters "\n"; a template that does not parse or execute comes back unfilled.
std::string Fill(const std::string& tmpl, const SwaggerInfo& info);

// The filled document.
std::string ReadDoc();

// The document registry the browser reads: a reader under a name ("swagger" holds ReadDoc).
void Register(std::string name, std::function<std::string()> reader);
// The registered document; an error when no reader has the name.
core::Result<std::string> Read(std::string_view name);

// One file of the browser, embedded at build time.
struct File {
  std::string_view name;  // "index.html", "swagger-ui-bundle.js", ...
  std::string_view content_type;
  std::string_view bytes;
};
// Every embedded file, in name order.
const std::vector<File>& Files();

inline constexpr uint16_t kPort = 8076;
// Where the browser's start page fetches the document, relative to the page.
inline constexpr std::string_view kDocURL = "./swagger/doc.json";

// Adds the browser's GET "/swagger/*any" route to `router`, reading the document registered
// under `doc` (the router has exact routes only, so the route is a middleware that answers
// GET requests under "/swagger/" and passes everything else on to the router's 404).
void AddRoute(http::Router& router, std::string doc = "swagger");

// The document server: a router with the browser's route and its own HTTP server.
class Browser {
 public:
  Browser();
  ~Browser();  // stops
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Listens on all interfaces at `port` (0: a free one); an error leaves nothing running.
  core::Error Start(uint16_t port = kPort);
  void Stop();
  uint16_t Port() const;

 private:
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

// Start-up step 12: when the run mode is exactly "debug", starts the document server on
// port 8076 and returns it (the caller keeps it for the life of the process); otherwise, or
// when it cannot listen (logged at error level), returns null and opens nothing.
std::unique_ptr<Browser> StartInDebug(std::string_view run_mode, uint16_t port = kPort);

}  // namespace docs
