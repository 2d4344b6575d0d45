// The lane's record of one change on its way through a reload cycle; shared
// by activate.cc (the change's own steps) and cycle.cc (the cycle).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lanes/static_sites/lane.h"

namespace quorvane::static_sites {

// The files a change may touch, as they were before it.
struct Lane::SavedState {
  std::string host;
  std::string link_path;  // empty: the link is not touched
  std::optional<std::string> link_target;
  std::string conf_path;
  std::optional<std::string> conf;
};

struct Lane::Pending {
  SiteChange change;
  const Context* ctx = nullptr;  // the caller's: cancels its verification

  // Filled by prepare.
  SavedState saved;
  std::string block;               // the new block; empty for a purge
  std::vector<std::string> names;  // what the new block answers for
  std::string expected;            // the header to verify; empty: none

  std::optional<Result<Warnings>> outcome;  // set by finish
  bool done = false;                        // under queue_mu_: the caller may go

  bool purge() const { return change.kind == SiteChange::Kind::kPurge; }
  const std::string& host() const { return change.site.host; }
};

}  // namespace quorvane::static_sites
