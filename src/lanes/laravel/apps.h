// The Laravel apps file: the administrator's list of the Laravel applications
// installed on this machine, shared with the privileged artisan wrapper.
//
// One app per line, five fields separated by white space:
//
//   # name  hosts                          user      dir               php
//   suite   suite.example.org,example.org  suite     /srv/suite/live   /usr/bin/php8.2
//
// Blank lines and lines whose first non-blank character is "#" are skipped;
// a "#" anywhere else belongs to a field. The whole file is rejected at its
// first bad line, so a half-edited file never yields a partial list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::laravel {

struct App {
  std::string name;
  std::vector<std::string> hosts;  // at least one, in file order; the first is the main host
  std::string user;                // the system account artisan runs as (runner's business)
  std::string dir;                 // absolute, clean path of the installation
  std::string php;                 // absolute, clean path of the PHP interpreter

  // "https://" and the main host.
  std::string URL() const;
  // True when `text`, trimmed and lower-cased, is the name or one of the hosts.
  bool Matches(std::string_view text) const;

  bool operator==(const App&) const = default;
};

// The apps of `text` in file order, or the first error, which begins with
// "line <n>: " (lines counted from 1, blank and comment lines included). A line
// longer than 65,535 bytes fails the whole file.
Result<std::vector<App>> ParseApps(std::string_view text);

// ParseApps of the file at `path`, read anew on every call. An error opening
// or reading the file is returned as the operating system gave it.
Result<std::vector<App>> LoadApps(const std::string& path);

}  // namespace quorvane::laravel
