// Wire-level helpers of the HTTP server: addresses, dates, status texts and
// the content type of an untyped answer.
#include "http/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstring>
#include <ctime>

namespace quorvane::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// True for control bytes that do not belong in text. Tab, line feed, form feed, carriage return
// and escape (0x1B) lie in the gaps between the ranges, and bytes from 0x80 up give false, so
// UTF-8 text does not count as binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match first, because a view need not end in a NUL and strncasecmp is given one
  // length for both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Error sysError(std::string_view what, int err) {
  std::string text = std::strerror(err);
  // Lowering the first letter lets "Address already in use" read on after `what` and the colon.
  // tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Plain(std::string(what) + ": " + text).set_sys_errno(err);
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  // A family other than AF_INET is read as a sockaddr_in6, so callers must pass an IPv4 or IPv6
  // address.
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    // A dual-stack socket reports IPv4 peers as mapped addresses; show them
    // as the IPv4 addresses they are.
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::string httpDate() {
  // Each thread keeps the text of the last second it formatted, so repeated calls within that
  // second skip the formatting and no lock is needed.
  thread_local time_t last = 0;
  thread_local char text[40];
  time_t now = time(nullptr);
  if (now != last) {
    tm t;
    gmtime_r(&now, &t);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    last = now;
  }
  return text;
}

std::string reasonPhrase(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string_view r(reason.data(), reason.size());
  // Beast names an unknown code with a text in angle brackets, so a leading '<' means that there
  // is no reason phrase: 299 gives "status code 299".
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // With unsigned bytes, everything from 0x80 up is caught by the upper bound. The lower bound
  // drops NUL before strchr, which would otherwise find it as the list's terminator.
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

std::string sniffContentType(std::string_view data) {
  // At most 512 bytes are examined. Empty input matches none of the signatures and ends as
  // text/plain.
  data = data.substr(0, 512);
  // Markup may follow white space, so tags and "<?xml" are sought in `trimmed`; the other
  // signatures must stand at the very first byte of `data`.
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::strchr("\t\n\x0c\r ", trimmed.front()) != nullptr) {
    trimmed.remove_prefix(1);
  }
  static const char* const kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};
  for (const char* tag : kHtmlTags) {
    size_t n = std::strlen(tag);
    // One byte more than the tag is required, and it must end the tag name. "<body>" fails at "<B"
    // because 'o' follows, then matches "<BODY" with '>' after it.
    if (trimmed.size() > n && strncasecmp(trimmed.data(), tag, n) == 0 &&
        (trimmed[n] == ' ' || trimmed[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  // The icon signature starts with a NUL, so it needs an explicit length; taken from a bare
  // literal it would be an empty prefix, which matches everything.
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},           {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"PK\x03\x04", "application/zip"}, {"\x1F\x8B\x08", "application/x-gzip"},
  };
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Magic& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  for (unsigned char c : data) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A connected, non-blocking socket seen as a blocking stream. Reads wait at

Result<ListenAddr> splitListen(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return Error::Plain("listen tcp " + std::string(addr) + ": " + std::string(why));
  };
  ListenAddr out;
  size_t colon;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // For "[::1]:80" `close` is 4, so the host is the three characters "::1" and the colon is
    // expected at index 5.
    out.host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
    if (colon >= addr.size() || addr[colon] != ':') return bad("missing port in address");
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    out.host = std::string(addr.substr(0, colon));
    // The split was at the last colon, so a colon left in the host means an IPv6 address without
    // brackets: "::1:80" leaves "::1" and is refused.
    if (out.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  out.port = std::string(addr.substr(colon + 1));
  // The order matters: std::stoi throws on empty or non-numeric text, and the five-digit cap keeps
  // the value within int. "65535" passes and "65536" does not; "0" is accepted.
  if (out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(out.port) > 65535) {
    return bad("invalid port");
  }
  return out;
}

std::string refusalBytes(int status, std::string_view detail) {
  std::string text = std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) text += ": " + std::string(detail);
  // No Content-Length is sent, so the body ends where the connection closes; the caller has to
  // close it after writing these bytes. `detail` goes into the body and never into a header.
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace quorvane::http::internal
