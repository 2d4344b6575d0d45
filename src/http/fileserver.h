// Static files from a directory, with the behaviour browsers and download
// tools expect of a web server: content types, Last-Modified with
// If-Modified-Since, single byte ranges (with If-Range), HEAD, redirects to
// canonical directory and file paths, index.html and directory listings.
#pragma once

#include <string>

#include "http/http.h"

namespace quorvane::http {

// Serves the file at `path` whatever the request path. A file that cannot be
// examined, or that is not a regular file, answers 404 "404 page not found".
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

struct FileServerOptions {
  // The directory served, and the URL prefix in front of it ("/docs/").
  std::string dir;
  std::string prefix;
  // A path with no extension in its last element that names nothing, while
  // the same path plus ".html" is a file, is answered with that file.
  bool clean_urls = false;
};

// A handler for the tree under `opts.prefix`. The request path is cleaned
// before anything else; "..", NUL bytes and symbolic links that lead out of
// the directory are refused with 404. Files are read on every request, so
// the tree can change while the server runs. Safe for concurrent use.
Handler FileServer(FileServerOptions opts);

}  // namespace quorvane::http
