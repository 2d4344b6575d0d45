/*
 * Decides whether a path is left out by gitignore-style patterns. AddLines splits text into lines
 * and hands each candidate to Add, which turns it into a rule with flags and a glob; Excluded then
 * runs the rules in the order they were added, so the last one that matches wins. Each glob test
 * builds a fresh Matcher, a recursive search that must consume the whole text.
 */
#include "archive/ignore.h"

#include <cstdint>

namespace quorvane::archive {
namespace {

// One glob against one text, with a memo of the (pattern, text) positions
// already tried: patterns with many stars stay polynomial.
class Matcher {
 public:
  Matcher(std::string_view p, std::string_view t)
      : p_(p), t_(t), memo_((p.size() + 1) * (t.size() + 1), 0) {}
  bool Match(size_t pi, size_t ti) {
    // 0 is untried, 1 no match, 2 match. The reference survives the recursion because memo_ is
    // never resized after construction.
    uint8_t& m = memo_[pi * (t_.size() + 1) + ti];
    if (m == 0) m = match(pi, ti) ? 2 : 1;
    return m == 2;
  }

 private:
  bool segmentStart(size_t pi) const { return pi == 0 || p_[pi - 1] == '/'; }

  bool match(size_t pi, size_t ti) {
    if (pi == p_.size()) return ti == t_.size();
    // "/**" at the end: everything inside, not the directory itself.
    if (p_.substr(pi) == "/**") return ti < t_.size() && t_[ti] == '/' && ti + 1 < t_.size();
    if (p_.substr(pi, 2) == "**" && segmentStart(pi)) {
      if (pi + 2 == p_.size()) return true;
      if (p_[pi + 2] == '/') {
        // Zero or more whole directories.
        if (Match(pi + 3, ti)) return true;
        for (size_t i = ti; i < t_.size(); ++i) {
          if (t_[i] == '/' && Match(pi + 3, i + 1)) return true;
        }
        return false;
      }
    }
    const char c = p_[pi];
    if (c == '*') {
      size_t next = pi + 1;
      while (next < p_.size() && p_[next] == '*') ++next;
      // Tries the rest of the pattern after zero or more characters, stopping at a slash: "*.js"
      // matches "b.js" but not "a/b.js".
      for (size_t i = ti;; ++i) {
        if (Match(next, i)) return true;
        if (i == t_.size() || t_[i] == '/') return false;
      }
    }
    if (ti == t_.size()) return false;
    if (c == '?') return t_[ti] != '/' && Match(pi + 1, ti + 1);
    if (c == '[') {
      size_t end = 0;
      int in = classMatch(pi, t_[ti], &end);
      if (in >= 0) return in == 1 && Match(end, ti + 1);
      // No closing "]": a plain "[".
    }
    if (c == '\\' && pi + 1 < p_.size()) return t_[ti] == p_[pi + 1] && Match(pi + 2, ti + 1);
    return t_[ti] == c && Match(pi + 1, ti + 1);
  }

  // 1 when `ch` is in the class opening at `pi`, 0 when not, -1 when the
  // class has no end; `end` receives the position after "]".
  int classMatch(size_t pi, char ch, size_t* end) const {
    size_t i = pi + 1;
    bool negate = i < p_.size() && (p_[i] == '!' || p_[i] == '^');
    if (negate) ++i;
    bool found = false;
    bool first = true;
    for (; i < p_.size(); first = false) {
      char lo = p_[i];
      // A "]" in first place is a member, so "[]a]" accepts "]" or "a".
      if (lo == ']' && !first) {
        *end = i + 1;
        // Even a negated class such as "[!a]" refuses a slash, so it cannot cross directories.
        return ch != '/' && found != negate ? 1 : 0;
      }
      if (lo == '\\' && i + 1 < p_.size()) lo = p_[++i];
      ++i;
      char hi = lo;
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        size_t h = i + 1;
        if (p_[h] == '\\' && h + 1 < p_.size()) ++h;
        hi = p_[h];
        i = h + 1;
      }
      // Compared as unsigned, so bytes above 0x7F keep their order where char is signed.
      if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(ch) &&
          static_cast<unsigned char>(ch) <= static_cast<unsigned char>(hi)) {
        found = true;
      }
    }
    return -1;
  }

  std::string_view p_, t_;
  std::vector<uint8_t> memo_;
};

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
  return Matcher(pattern, text).Match(0, 0);
}

void IgnoreRules::AddLines(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') Add(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void IgnoreRules::Add(std::string_view pattern) {
  Rule r;
  // Trailing blanks go unless the last one is escaped.
  while (!pattern.empty() && pattern.back() == ' ' &&
         !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\')) {
    pattern.remove_suffix(1);
  }
  if (!pattern.empty() && pattern[0] == '!') {
    r.negate = true;
    pattern.remove_prefix(1);
  } else if (pattern.size() >= 2 && pattern[0] == '\\' &&
             (pattern[1] == '#' || pattern[1] == '!')) {
    pattern.remove_prefix(1);
  }
  if (!pattern.empty() && pattern.back() == '/') {
    r.dir_only = true;
    pattern.remove_suffix(1);
  }
  // Tested after the trailing slash is gone but before the leading one is: "build/" matches at any
  // depth, "/build" only at the root.
  r.anchored = pattern.find('/') != std::string_view::npos;
  if (!pattern.empty() && pattern[0] == '/') pattern.remove_prefix(1);
  if (pattern.empty()) return;
  r.glob = std::string(pattern);
  rules_.push_back(std::move(r));
}

// Parents of `path` are not consulted: with only "build/", the file "build/a.js" yields false, so
// a caller has to test directories on the way down.
bool IgnoreRules::Excluded(std::string_view path, bool is_dir) const {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool excluded = false;
  for (const Rule& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    if (r.negate != excluded) continue;  // cannot change the outcome
    if (GlobMatch(r.glob, r.anchored ? path : base)) excluded = !r.negate;
  }
  return excluded;
}

}  // namespace quorvane::archive
