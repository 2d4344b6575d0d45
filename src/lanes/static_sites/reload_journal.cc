// The reload journal: the marker file nginx-reload-pending, holding the
// files a reload cycle is about to change as they were before it. A crash
// between writing a block nginx refuses and putting the previous one back
// would otherwise leave that block in nginx's include for good (its site's
// records may render the same block again), and every later test of the
// machine's configuration would fail, for every site. At start-up the
// journal's files are put back when nginx refuses what the crash left.
//
// The format is text in length-prefixed fields, one group a site:
//   quorvane-reload-journal 1
//   host <n>\n<n bytes>\n
//   link <n>\n<n bytes>\n | link none\n | link untouched\n
//   conf <n>\n<n bytes>\n | conf none\n
#include <sys/stat.h>

#include <charconv>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "lanes/static_sites/lane.h"
#include "lanes/static_sites/pending.h"

namespace quorvane::static_sites {
namespace {

constexpr std::string_view kJournalHeader = "quorvane-reload-journal 1\n";
// A journal larger than this was not written by a cycle (at most 256 sites).
constexpr off_t kMaxJournalBytes = 64 << 20;

void putField(std::string& out, std::string_view tag, const std::optional<std::string>& value) {
  out += tag;
  if (!value) {
    out += " none\n";
    return;
  }
  out += " " + std::to_string(value->size()) + "\n";
  out += *value;
  out += "\n";
}

// One field: its value, or the word in place of a length ("none",
// "untouched").
struct Field {
  std::optional<std::string> value;
  std::string word;
};

// Reads the journal's fields in order.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return text_.empty(); }

  // The next field, when it is `tag`'s and whole.
  std::optional<Field> Read(std::string_view tag) {
    const size_t eol = text_.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = text_.substr(0, eol);
    if (!StartsWith(line, tag) || line.size() <= tag.size() || line[tag.size()] != ' ') {
      return std::nullopt;
    }
    const std::string_view arg = line.substr(tag.size() + 1);
    text_.remove_prefix(eol + 1);
    Field f;
    if (!AllDigits(arg)) {
      f.word = std::string(arg);
      return f;
    }
    size_t n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n >= text_.size() ||
        text_[n] != '\n') {
      return std::nullopt;
    }
    f.value = std::string(text_.substr(0, n));
    text_.remove_prefix(n + 1);
    return f;
  }

 private:
  std::string_view text_;
};

}  // namespace

std::string Lane::journalPath() const { return cfg_.root + "/nginx-reload-pending"; }

void Lane::writeJournal(std::span<Pending* const> members) {
  std::string text(kJournalHeader);
  for (const Pending* p : members) {
    // A purge is never put back: its site is gone from the records.
    if (p->purge()) continue;
    const SavedState& s = p->saved;
    putField(text, "host", s.host);
    if (s.link_path.empty()) {
      text += "link untouched\n";
    } else {
      putField(text, "link", s.link_target);
    }
    putField(text, "conf", s.conf);
  }
  // Durable before any of the files it describes changes.
  if (Status s = WriteFileAtomic(journalPath(), text, 0600, TmpDir()); !s.ok()) {
    log_->Warn("reload journal", {{"err", s.error().Text()}});
    markReloadPending();  // at least the marker, so the reload is finished
  }
}

std::vector<Lane::SavedState> Lane::readJournal() const {
  std::vector<SavedState> out;
  struct stat st;
  if (::stat(journalPath().c_str(), &st) != 0 || st.st_size > kMaxJournalBytes) return out;
  auto text = ReadFile(journalPath());
  if (!text.ok() || !StartsWith(*text, kJournalHeader)) return out;  // a bare marker
  FieldReader in(std::string_view(*text).substr(kJournalHeader.size()));
  while (!in.AtEnd()) {
    auto host = in.Read("host");
    auto link = in.Read("link");
    auto conf = in.Read("conf");
    const bool whole = host && host->value && link &&
                       (link->value || link->word == "none" || link->word == "untouched") && conf &&
                       (conf->value || conf->word == "none");
    if (!whole) {
      log_->Warn("reload journal", {{"err", "damaged: read up to its first damaged entry"}});
      break;
    }
    auto conf_path = confPath(*host->value);
    auto site_dir = siteDir(*host->value);
    if (!conf_path.ok() || !site_dir.ok()) continue;  // not a host this lane writes
    SavedState s;
    s.host = std::move(*host->value);
    s.conf_path = std::move(*conf_path);
    s.conf = std::move(conf->value);
    if (link->word != "untouched") {
      const std::optional<std::string>& target = link->value;
      if (target && !releaseOfLink(*target)) continue;
      s.link_path = *site_dir + "/current";
      s.link_target = target;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quorvane::static_sites
