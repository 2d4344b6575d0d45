// Wire-level helpers shared by the server's event loop and its handler
// threads.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::http::internal {

// Case-insensitive ASCII equality.
bool equalFold(std::string_view a, std::string_view b);
// "<what>: <strerror>" (lower-case first letter) carrying errno.
Error sysError(std::string_view what, int err);
// "ip:port", "[v6]:port"; IPv4-mapped IPv6 addresses as IPv4.
std::string formatAddr(const sockaddr* sa);
// The current time as an HTTP date.
std::string httpDate();
// "Not Found" for 404; "status code N" for a code without a reason.
std::string reasonPhrase(int status);
// False for 1xx, 204 and 304.
bool bodyAllowed(int status);
// A token as RFC 9110 defines it.
bool validHeaderName(std::string_view name);
// The content type of an answer whose handler named none, from its first
// bytes, with the same signatures browsers use.
std::string sniffContentType(std::string_view data);

struct ListenAddr {
  std::string host;
  std::string port;
};
// Splits "host:port", "[v6]:port" or ":port"; errors read "listen tcp <addr>: ...".
Result<ListenAddr> splitListen(std::string_view addr);

// The whole answer to a request the server refuses itself: status line,
// "Connection: close" and a plain-text body naming the status and `detail`.
std::string refusalBytes(int status, std::string_view detail = {});

}  // namespace quorvane::http::internal
