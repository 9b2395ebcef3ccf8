/*
 * Serves the index page: for "/" it builds an HTML list of links from the diagnostics page table
 * on each request, and it answers other paths that reach it with a 404.
 */
#include "cmd/kelo-bot/diagnostics_pages.h"

#include <string>

#include "internal/diagnostics/server.h"
#include "platform/json.h"

namespace kelo::cmd {
namespace {

std::string HtmlEscape(const std::string& s) {
  std::string out;
  // One pass over the input, so the ampersand of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // Needed because the index also puts escaped paths inside a double-quoted href.
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void RegisterPages(const uploader::LogUploader& uploader) {
  diagnostics::Handle("/", "Index", [](const diagnostics::Request& req) {
    diagnostics::Response r;
    if (req.path != "/") {
      r.code = 404;
      r.body = "404 page not found\n";
      return r;
    }
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!DOCTYPE html>\n<html><head><title>kelo-bot</title></head><body>\n<h1>kelo-bot</h1>\n<ul>\n";
    for (const auto& [path, title] : diagnostics::Pages()) {
      if (path == "/") continue;
      r.body += "<li><a href=\"" + HtmlEscape(path) + "\">" + HtmlEscape(path) + "</a> " +
                HtmlEscape(title) + "</li>\n";
    }
    r.body += "</ul>\n</body></html>\n";
    return r;
  });
  (void)uploader;
}

}  // namespace kelo::cmd
