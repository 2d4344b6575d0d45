// Markdown to HTML through cmark-gfm, with heading identifiers, and the
// link rewriting and decoration that turn the result into a page body.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "docsite/internal.h"

namespace quorvane::docsite::internal {
namespace {

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
// cmark_render_html returns a C string from malloc under the default allocator, so it is released
// with free and not with delete.
struct CharsDeleter {
  void operator()(char* s) const { std::free(s); }
};

// Decodes the UTF-8 sequence at `s[i]`; returns its code point (or -1 for a
// broken sequence) and advances `i`.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte tells how many bytes follow and how many of its own bits count. For "ç", bytes
  // 0xC3 0xA7, one byte follows: 0xC3 keeps 0x03, and 0x03 shifted by six joined with 0x27 gives
  // 0xE7. A continuation byte in this position is broken input.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return -1;
  int32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // Stops before the byte that does not fit, so the next call reads it as the start of a new
    // character.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// The accent fold of heading identifiers: the Portuguese and Spanish accented
// vowels, ç and ñ, in both cases. 0 when `cp` is not one of them.
char foldAccent(int32_t cp) {
  struct Fold {
    std::u32string_view from;
    char to;
  };
  static const Fold kFolds[] = {
      {U"áàâãäÁÀÂÃÄ", 'a'}, {U"éèêëÉÈÊË", 'e'}, {U"íìîïÍÌÎÏ", 'i'}, {U"óòôõöÓÒÔÕÖ", 'o'},
      {U"úùûüÚÙÛÜ", 'u'},   {U"çÇ", 'c'},       {U"ñÑ", 'n'},
  };
  for (const Fold& f : kFolds) {
    // A broken sequence arrives as -1 and turns into 0xFFFFFFFF, which is in none of the strings,
    // so the result is 0 and no accent is assumed.
    if (f.from.find(static_cast<char32_t>(cp)) != std::u32string_view::npos) return f.to;
  }
  return 0;
}

// The heading's text: its text and code pieces, in order.
void collectText(cmark_node* n, std::string* out) {
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        *out += cmark_node_get_literal(c);
        break;
      // A line break inside a heading counts as a space, so the words on either side stay apart in
      // the id.
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        *out += ' ';
        break;
      // Emphasis, links and other containers have no text of their own, so their children are
      // visited. A node without children, such as raw inline HTML, adds nothing.
      default:
        collectText(c, out);
    }
  }
}

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Takes an explicit "{#id}" off the end of a heading's last text piece and
// returns the id ("" when there is none).
std::string takeExplicitId(cmark_node* heading) {
  cmark_node* last = cmark_node_last_child(heading);
  // The id has to be in plain text at the very end; a heading that ends in code or emphasis has
  // none.
  if (last == nullptr || cmark_node_get_type(last) != CMARK_NODE_TEXT) return "";
  std::string text = cmark_node_get_literal(last);
  std::string_view t = TrimSpace(text);
  if (!EndsWith(t, "}")) return "";
  size_t open = t.rfind("{#");
  if (open == std::string_view::npos) return "";
  // Three characters surround the id, "{#" in front and "}" behind. In "Quotas {#q}" the length is
  // 11 and open is 7, so one character is taken from position 9.
  std::string_view id = t.substr(open + 2, t.size() - open - 3);
  if (id.empty()) return "";
  for (char c : id) {
    if (!idChar(c)) return "";
  }
  std::string result(id);
  std::string rest(TrimSpace(t.substr(0, open)));
  cmark_node_set_literal(last, rest.c_str());
  return result;
}

// The unsafe option keeps raw HTML. Without it cmark writes a placeholder comment instead, which
// would also swallow the headings that giveHeadingsIds has turned into HTML blocks. A null result
// becomes an empty string.
std::string renderNode(cmark_node* n, cmark_llist* exts) {
  std::unique_ptr<char, CharsDeleter> html(cmark_render_html(n, CMARK_OPT_UNSAFE, exts));
  return html ? std::string(html.get()) : std::string();
}

// Replaces every heading by raw HTML that carries its identifier, since the
// renderer itself writes none.
void giveHeadingsIds(cmark_node* doc, cmark_llist* exts, HeadingIds& ids) {
  // Headings are collected before the first one is replaced, since replacing a node takes it out
  // of the chain that cmark_node_next follows. The walk covers the direct children of the
  // document.
  std::vector<cmark_node*> headings;
  for (cmark_node* n = cmark_node_first_child(doc); n != nullptr; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) == CMARK_NODE_HEADING) headings.push_back(n);
  }
  // Explicit identifiers first, so that automatic ones step around them.
  std::vector<std::string> explicit_ids;
  for (cmark_node* h : headings) {
    explicit_ids.push_back(takeExplicitId(h));
    if (!explicit_ids.back().empty()) ids.Put(explicit_ids.back());
  }
  for (size_t i = 0; i < headings.size(); ++i) {
    cmark_node* h = headings[i];
    std::string id = explicit_ids[i];
    if (id.empty()) {
      std::string text;
      collectText(h, &text);
      id = ids.Generate(text);
    }
    std::string html = renderNode(h, exts);  // "<hN>...</hN>\n"
    // Index 3 lies right after the opening bracket, the "h" and the level, which is a single digit
    // from 1 to 6.
    html.insert(3, " id=\"" + HtmlEscape(id) + "\"");
    cmark_node* raw = cmark_node_new(CMARK_NODE_HTML_BLOCK);
    cmark_node_set_literal(raw, html.c_str());
    // Replacing only unlinks the old heading, so it is freed separately. The new node belongs to
    // the document from here on and is freed with it.
    cmark_node_replace(h, raw);
    cmark_node_free(h);
  }
}

void appendEscaped(std::string* out, std::string_view s) { *out += HtmlEscape(s); }

}  // namespace

// Letters become lower case, accented ones lose their accent, digits stay, and space, tab, dash
// and underscore give one dash each. Other characters are dropped, so the id is plain ASCII. The
// result is recorded, which makes the order of the calls part of the outcome.
std::string HeadingIds::Generate(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string id;
  for (size_t i = 0; i < t.size();) {
    int32_t cp = nextCodePoint(t, i);
    if (char f = foldAccent(cp)) {
      id += f;
    } else if (cp >= 'A' && cp <= 'Z') {
      id += static_cast<char>(cp - 'A' + 'a');
    } else if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      id += static_cast<char>(cp);
    } else if (cp == ' ' || cp == '\t' || cp == '-' || cp == '_') {
      id += '-';
    }
  }
  if (id.empty()) id = "heading";
  std::string result = id;
  // Counts up from the same base until an id is free: a third "Quotas" finds "quotas" and
  // "quotas-1" taken and gets "quotas-2". Explicit ids are stepped over in the same way.
  for (int n = 1; taken_.count(result) != 0; ++n) result = id + "-" + std::to_string(n);
  taken_.insert(result);
  return result;
}

Result<std::string> RenderMarkdown(std::string_view markdown, HeadingIds& ids) {
  // The lookup by name below finds the extensions only once they are registered; repeated calls
  // for further pages do nothing more.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_UNSAFE));
  if (!parser) return Error::Plain("markdown: out of memory");
  // Extensions take part in parsing, so they must be attached before any text is fed. One that is
  // missing fails the whole page instead of leaving its syntax as plain text.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr || !cmark_parser_attach_syntax_extension(parser.get(), ext)) {
      return Error::Plain(Format("markdown: extension %q is not available", {name}));
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Error::Plain("markdown: the parser returned no document");
  // The list belongs to the parser, which therefore has to live until the last rendering is done.
  cmark_llist* exts = cmark_parser_get_syntax_extensions(parser.get());
  giveHeadingsIds(doc.get(), exts, ids);
  return renderNode(doc.get(), exts);
}

std::string RewriteMdLinks(std::string_view html) {
  static constexpr std::string_view kHref = "href=\"";
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  for (;;) {
    size_t at = html.find(kHref, pos);
    if (at == std::string_view::npos) break;
    size_t start = at + kHref.size();
    size_t end = html.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view target = html.substr(start, end - start);
    // Without a "#" the file part is the whole target. In "#a.md" it is empty, so the link stays
    // as it is.
    size_t hash = target.find('#');
    std::string_view file = target.substr(0, hash);
    out.append(html.substr(pos, start - pos));
    // A colon marks a scheme such as "https:", and the size check leaves out a bare ".md".
    // "../en/rules.md#quotas" passes, loses its last three file characters and becomes
    // "../en/rules.html#quotas".
    if (EndsWith(file, ".md") && file.size() > 3 && file.find(':') == std::string_view::npos) {
      out.append(file.substr(0, file.size() - 3));
      out += ".html";
      if (hash != std::string_view::npos) out.append(target.substr(hash));
    } else {
      out.append(target);
    }
    pos = end;
  }
  out.append(html.substr(pos));
  return out;
}

std::string LanguageName(std::string_view lang) {
  struct Name {
    std::string_view lang, name;
  };
  static const Name kNames[] = {
      {"sh", "shell"},  {"bash", "shell"}, {"zsh", "shell"},     {"powershell", "PowerShell"},
      {"json", "JSON"}, {"toml", "TOML"},  {"yaml", "YAML"},     {"yml", "YAML"},
      {"html", "HTML"}, {"css", "CSS"},    {"js", "JavaScript"}, {"go", "Go"},
      {"php", "PHP"},   {"sql", "SQL"},    {"xml", "XML"},
  };
  // A language without an entry comes back as written, so "elixir" is its own label.
  for (const Name& n : kNames) {
    if (n.lang == lang) return std::string(n.name);
  }
  return std::string(lang);
}

namespace {

// The labels of the language a block is written in: a page in both
// languages (the landing) holds each language in a <div class="l-pt"> or
// <div class="l-en">; any other page is in the page's own language.
const Labels& labelsAt(std::string_view html, size_t at, const Labels& page) {
  // The nearest marker before the block decides. In the second of two divs both markers are found
  // and the later one wins; with neither, the page's labels apply.
  const size_t en = html.rfind("class=\"l-en\"", at);
  const size_t pt = html.rfind("class=\"l-pt\"", at);
  if (en != std::string_view::npos && (pt == std::string_view::npos || en > pt)) {
    return EnLabels();
  }
  if (pt != std::string_view::npos) return PtLabels();
  return page;
}

}  // namespace

std::string Decorate(std::string_view html, const Labels& page_labels, std::vector<TocLink>* toc) {
  static constexpr std::string_view kPre = "<pre><code";
  static constexpr std::string_view kEnd = "</code></pre>";
  static constexpr std::string_view kClass = " class=\"language-";
  std::string out;
  out.reserve(html.size() + html.size() / 4);
  size_t pos = 0;
  for (;;) {
    size_t at = html.find(kPre, pos);
    if (at == std::string_view::npos) break;
    size_t tag_end = html.find('>', at + kPre.size());
    size_t end = tag_end == std::string_view::npos ? tag_end : html.find(kEnd, tag_end);
    if (end == std::string_view::npos) break;
    std::string_view attrs = html.substr(at + kPre.size(), tag_end - at - kPre.size());
    std::string lang;
    if (StartsWith(attrs, kClass) && EndsWith(attrs, "\"")) {
      lang = std::string(attrs.substr(kClass.size(), attrs.size() - kClass.size() - 1));
    } else if (!attrs.empty()) {
      pos = tag_end;  // some other shape of code block: leave it as written
      continue;
    }
    std::string_view content = html.substr(tag_end + 1, end - tag_end - 1);
    // Searches the input and not the output, because the position belongs to the input and the
    // output has already grown.
    const Labels& l = labelsAt(html, at, page_labels);
    out.append(html.substr(pos, at - pos));
    std::string code_open =
        lang.empty() ? "<pre><code>" : "<pre><code class=\"language-" + lang + "\">";
    if (lang == "prompt") {
      while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
      out += "<figure class=\"prompt\"><figcaption>";
      appendEscaped(&out, l.prompt);
      out += "</figcaption>" + code_open;
      out.append(content);
      out += "</code></pre></figure>";
    } else {
      // The language "text" stands for program output and is labelled in the language of the
      // block; the other labels are the same in both languages.
      const bool output = lang == "text";
      out += output ? "<div class=\"codeblock output\">" : "<div class=\"codeblock\">";
      out += "<div class=\"bar\"><span class=\"label\">";
      appendEscaped(&out, output ? std::string(l.output) : LanguageName(lang));
      out += "</span></div>" + code_open;
      out.append(content);
      out += "</code></pre></div>";
    }
    pos = end + kEnd.size();
  }
  out.append(html.substr(pos));

  // The table of contents: the h2 headings, when there are enough to need one.
  toc->clear();
  static constexpr std::string_view kH2 = "<h2 id=\"";
  // Runs on the finished output. A heading with further attributes after its id is passed over.
  for (size_t p = out.find(kH2); p != std::string::npos; p = out.find(kH2, p + 1)) {
    size_t id_end = out.find('"', p + kH2.size());
    if (id_end == std::string::npos || out.compare(id_end, 2, "\">") != 0) continue;
    size_t close = out.find("</h2>", id_end);
    if (close == std::string::npos) break;
    toc->push_back({out.substr(p + kH2.size(), id_end - p - kH2.size()),
                    out.substr(id_end + 2, close - id_end - 2)});
  }
  // Three headings or fewer leave the list empty, and the layout then writes no contents block.
  if (toc->size() < 4) toc->clear();
  return out;
}

}  // namespace quorvane::docsite::internal
