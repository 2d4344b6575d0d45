// Answer helpers shared by the REST handler files (not part of Server's
// interface: they pull in the record writers).
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/json_writer.h"
#include "gateway/server.h"

namespace quorvane::gateway {

// 200 with {"<key>": [records]}, the list wrapper of every list route.
template <typename T>
void writeList(http::ResponseWriter& w, std::string_view key, const std::vector<T>& items) {
  JsonWriter jw(2);
  api::WriteJsonMember(jw, key, items);
  Server::WriteJsonText(w, 200, jw.str());
}

// 200 with {"status": "<status>"}, the answer of removals and revocations.
inline void writeStatus(http::ResponseWriter& w, std::string_view status) {
  JsonWriter jw(2);
  jw.BeginObject().Field("status", status).EndObject();
  Server::WriteJsonText(w, 200, jw.str());
}

// Reads the JSON body into record `req`, ignoring what follows the first
// value; on failure Decode has answered 400 and this returns false. A record
// with a `kMaxBodyBytes` allows that much instead of the usual 1 MiB.
template <typename T>
bool decodeRecord(Server& s, http::ResponseWriter& w, http::Request& r, T* req) {
  int64_t max = Server::kMaxJsonBody;
  if constexpr (requires { T::kMaxBodyBytes; }) max = T::kMaxBodyBytes;
  return s.Decode(
      w, r, [&](std::string_view t) { return api::FromJson(t, req, api::Trailing::kIgnore); }, max);
}

// The answer of an operation: its record with `status`, or its error.
template <typename T>
void writeResult(Server& s, http::ResponseWriter& w, const http::Request& r, const Result<T>& res,
                 int status) {
  if (!res.ok()) return s.WriteErr(w, r, res.error());
  Server::WriteJsonText(w, status, api::ToJson(*res));
}

// A path or query value that must be a base-10 signed 64-bit integer and
// nothing else (no blanks around it).
inline bool parseInt64(const std::string& s, int64_t* out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace quorvane::gateway
