// The router: patterns, matching by specificity, redirects to canonical
// paths, 404 and 405.
//
// Patterns are kept in a flat list; a request is matched against each and the
// most specific match wins. Registration refuses two patterns that could both
// match one request without one being more specific than the other, so the
// winner is always unique.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "http/http.h"
#include "http/path_clean.h"

namespace quorvane::http {

namespace {

enum class SegKind {
  kLiteral,  // matches one segment equal to `text` (decoded)
  kWild,     // {name}: any one segment, but not a trailing slash
  kMulti,    // {name...} or a trailing "/": the rest of the path
  kEnd,      // {$}: the trailing slash and nothing more
};

struct Segment {
  SegKind kind;
  std::string text;  // literal text or wildcard name ("" for an anonymous rest)
};

struct Pattern {
  std::string text;
  std::string method;  // "" for any method
  std::vector<Segment> segs;
  Handler handler;

  bool endsInMulti() const { return !segs.empty() && segs.back().kind == SegKind::kMulti; }
};

enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

Rel inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p1.method == "HEAD" && p2.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel compareSegments(const Segment& s1, const Segment& s2) {
  bool m1 = s1.kind == SegKind::kMulti, m2 = s2.kind == SegKind::kMulti;
  if (m1 && m2) return Rel::kEquivalent;
  if (m1) return Rel::kMoreGeneral;
  if (m2) return Rel::kMoreSpecific;
  bool w1 = s1.kind == SegKind::kWild, w2 = s2.kind == SegKind::kWild;
  if (w1 && w2) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash that {$} stands for.
  if (w1) return s2.kind == SegKind::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (w2) return s1.kind == SegKind::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (s1.kind == s2.kind && s1.text == s2.text) return Rel::kEquivalent;
  return Rel::kDisjoint;
}

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  size_t n1 = p1.segs.size(), n2 = p2.segs.size();
  if (n1 != n2 && !p1.endsInMulti() && !p2.endsInMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < n1 && i < n2; ++i) {
    rel = combine(rel, compareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == n1 && i == n2) return rel;
  if (n1 < n2 && p1.endsInMulti()) return combine(rel, Rel::kMoreGeneral);
  if (n2 < n1 && p2.endsInMulti()) return combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel compare(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return combine(m, comparePaths(p1, p2));
}

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http: pattern \"%.*s\": %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

Pattern parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    for (unsigned char c : p.method) {
      if (!std::isupper(c)) badPattern(text, "bad method");
    }
  }
  if (rest.empty() || rest[0] != '/') badPattern(text, "path must start with \"/\"");
  std::set<std::string> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/' before this segment
    if (rest.empty()) {
      p.segs.push_back({SegKind::kMulti, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (seg.find('{') == std::string_view::npos) {
      auto lit = PercentDecode(seg);
      p.segs.push_back({SegKind::kLiteral, lit ? *lit : std::string(seg)});
      continue;
    }
    if (seg.front() != '{' || seg.back() != '}') badPattern(text, "bad wildcard segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) badPattern(text, "{$} not at end");
      p.segs.push_back({SegKind::kEnd, ""});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) badPattern(text, "{...} wildcard not at end");
    if (!validWildcardName(name)) badPattern(text, "bad wildcard name");
    if (!names.insert(std::string(name)).second) badPattern(text, "duplicate wildcard name");
    p.segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, std::string(name)});
  }
  return p;
}

// The next segment of a raw path that starts with '/': a lone "/" is the
// trailing slash; otherwise the text up to the next '/'.
struct PathSeg {
  bool trailing_slash;
  std::string_view raw;
  std::string_view rest;
};

PathSeg firstSegment(std::string_view path) {
  if (path == "/") return {true, "", ""};
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {false, path, ""};
  return {false, path.substr(0, slash), path.substr(slash)};
}

std::string decodeOrRaw(std::string_view s) {
  auto d = PercentDecode(s);
  return d ? *d : std::string(s);
}

bool methodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (p.method == "GET" && method == "HEAD");
}

// Matches the path part of `p` against the raw, cleaned `path`; fills
// `values` with the named wildcards.
bool matchPath(const Pattern& p, std::string_view path,
               std::vector<std::pair<std::string, std::string>>* values) {
  for (const Segment& s : p.segs) {
    if (path.empty()) return false;
    if (s.kind == SegKind::kMulti) {
      if (values && !s.text.empty()) values->emplace_back(s.text, decodeOrRaw(path.substr(1)));
      return true;
    }
    PathSeg seg = firstSegment(path);
    switch (s.kind) {
      case SegKind::kEnd:
        if (!seg.trailing_slash) return false;
        break;
      case SegKind::kWild:
        if (seg.trailing_slash) return false;
        if (values) values->emplace_back(s.text, decodeOrRaw(seg.raw));
        break;
      case SegKind::kLiteral:
        if (seg.trailing_slash) return false;
        // Most segments hold no escapes and compare without a copy.
        if (seg.raw.find('%') == std::string_view::npos ? seg.raw != s.text
                                                        : decodeOrRaw(seg.raw) != s.text) {
          return false;
        }
        break;
      case SegKind::kMulti:
        break;
    }
    path = seg.rest;
  }
  return path.empty();
}

// A match is exact when a rest wildcard at the end takes nothing.
bool exactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->endsInMulti()) return true;
  if (path.empty() || path.back() != '/') return false;
  return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  std::vector<Pattern> patterns;

  const Pattern* match(std::string_view method, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* values) const {
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns) {
      if (!methodMatches(p, method) || !matchPath(p, path, nullptr)) continue;
      if (best == nullptr || compare(p, *best) == Rel::kMoreSpecific) best = &p;
    }
    if (best && values) matchPath(*best, path, values);
    return best;
  }

  void allowedMethods(std::string_view path, std::set<std::string>& out) const {
    for (const Pattern& p : patterns) {
      if (!p.method.empty() && matchPath(p, path, nullptr)) out.insert(p.method);
    }
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler h) {
  if (!h) badPattern(pattern, "nil handler");
  Pattern p = parsePattern(pattern);
  for (const Pattern& other : impl_->patterns) {
    Rel rel = compare(p, other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      badPattern(pattern, "conflicts with pattern \"" + other.text + "\"");
    }
  }
  p.handler = std::move(h);
  impl_->patterns.push_back(std::move(p));
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string_view raw = r.raw_path();
  std::string query = r.raw_query().empty() ? "" : "?" + std::string(r.raw_query());
  std::string path = internal::CleanPath(raw);

  // Step 1: match on the canonical path.
  std::vector<std::pair<std::string, std::string>> values;
  const Pattern* best = impl_->match(r.method(), path, &values);

  // Step 2: "/tree" without its slash goes to a registered "/tree/".
  if (!exactMatch(best, path) && path.back() != '/') {
    const Pattern* with_slash = impl_->match(r.method(), path + "/", nullptr);
    if (exactMatch(with_slash, path + "/")) return Redirect(w, r, path + "/" + query, 301);
  }

  // Step 3: non-canonical paths ("//", "/a/../b") move to their clean form.
  if (path != raw) return Redirect(w, r, path + query, 301);

  if (best != nullptr) {
    for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
    best->handler(w, r);
    return;
  }

  // Step 4: no pattern for this method; 405 when another method fits.
  std::set<std::string> allowed;
  impl_->allowedMethods(path, allowed);
  if (path.back() != '/') impl_->allowedMethods(path + "/", allowed);
  if (allowed.count("GET")) allowed.insert("HEAD");
  if (allowed.empty()) return PlainError(w, "404 page not found", 404);
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.headers().Set("Allow", allow);
  PlainError(w, "Method Not Allowed", 405);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace quorvane::http
