// A folder linked to a site: ".quorvane/site.json" at its root names the
// gateway and the site's host, so the commands run in it (or below it) need
// not name them:
//   {
//     "gateway": "https://gateway.example.net",
//     "host": "meetup.example.net"
//   }
// The file holds no secret; the token stays in the credentials file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/wire_fields.h"
#include "archive/ignore.h"
#include "base/error.h"

namespace quorvane::config {

// Left out of every published folder by the archive's ignore rules.
inline constexpr const char* kLinkDir = archive::kLinkDirName;
inline constexpr char kLinkFile[] = "site.json";

struct SiteLink {
  std::string gateway;
  std::string host;

  bool operator==(const SiteLink&) const = default;

  static constexpr std::string_view kWireName = "site link";
  static constexpr auto kWireFields = std::tuple{
      api::Field("gateway", &SiteLink::gateway),
      api::Field("host", &SiteLink::host),
  };
};

struct FoundLink {
  SiteLink link;
  std::string dir;  // the linked folder, holding .quorvane/
};

// The link of `dir`: its own, else its nearest parent's. Nothing when none of
// them is linked. Fails on a link file that cannot be read, is over 64 KiB,
// is malformed or lacks the gateway or the host.
Result<std::optional<FoundLink>> FindLink(const std::string& dir);

// Writes `dir`/.quorvane/site.json (the directory created with mode 0755),
// replacing any link there, whole or not at all.
Status WriteLink(const std::string& dir, const SiteLink& link);

// Removes `dir`/.quorvane/site.json, and .quorvane when that leaves it
// empty. False when there was no link.
Result<bool> RemoveLink(const std::string& dir);

}  // namespace quorvane::config
