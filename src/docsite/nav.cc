/*
 * Holds the fixed interface texts and the page table in Portuguese and English, and turns the
 * table into the side menu of one page. SideFor picks one language's columns, walks the rows in
 * order and builds groups of links from them. The texts and the table are static, so pointers and
 * views into them stay valid for the whole run.
 */
#include "base/format.h"
#include "docsite/internal.h"

namespace quorvane::docsite::internal {

// The texts are matched to the fields of Labels by position, so both sets must keep the order of
// the declaration. Layout code holds pointers to the returned object.
const Labels& PtLabels() {
  static const Labels l{
      "Documentação",
      "ver em Markdown",
      "Dúvidas? Fale com o administrador.",
      "Esta página só existe em inglês. O menu e os outros textos seguem em português.",
      "Peça ao seu agente",
      "saída",
      "Copiar",
      "Copiar prompt",
      "Copiado",
      "Nesta página",
  };
  return l;
}

const Labels& EnLabels() {
  static const Labels l{
      "Documentation",
      "view as Markdown",
      "Questions? Ask the administrator.",
      "",
      "Ask your agent",
      "output",
      "Copy",
      "Copy prompt",
      "Copied",
      "On this page",
  };
  return l;
}

// Row order is menu order. An empty group name continues the group above, so a row moved to the
// top of a group has to take the name along. Each path must end in ".md", because SideFor cuts
// three characters without looking.
std::span<const NavEntry> NavTable() {
  static const NavEntry kTable[] = {
      {"pt/index.md", "en/index.md", "Início", "Overview", "Começo", "Start"},
      {"pt/comecando.md", "en/getting-started.md", "Começando", "Getting started", "", ""},
      {"pt/agentes.md", "en/agents-setup.md", "Conectando seu agente", "Connecting your agent", "",
       ""},
      {"pt/receitas-estaticos.md", "en/recipes-static.md", "Receitas: sites estáticos",
       "Recipes: static sites", "Guias", "Guides"},
      {"pt/wordpress.md", "en/wordpress.md", "Sites WordPress", "WordPress sites", "", ""},
      {"pt/receitas-wordpress.md", "en/recipes-wordpress.md", "Receitas: WordPress",
       "Recipes: WordPress", "", ""},
      {"pt/laravel.md", "en/laravel.md", "Apps Laravel", "Laravel apps", "", ""},
      {"pt/regras.md", "en/rules.md", "Regras e limites", "Rules and limits", "Operação",
       "Operating"},
      {"pt/problemas.md", "en/troubleshooting.md", "Problemas comuns", "Troubleshooting", "", ""},
      {"pt/admin.md", "en/admin.md", "Administração", "Administration", "", ""},
      {"pt/producao.md", "en/production.md", "Gateway em produção", "Running in production", "",
       ""},
      {"pt/roadmap.md", "en/roadmap.md", "O que vem por aí", "What's next", "", ""},
      {"cli/quorvane.md", "cli/quorvane.md", "Referência da CLI (EN)", "CLI reference",
       "Referência", "Reference"},
      {"agents.md", "agents.md", "Referência para agentes (EN)", "Agent reference", "", ""},
      {"errors.md", "errors.md", "Códigos de erro (EN)", "Error codes", "", ""},
  };
  return kTable;
}

SideNav SideFor(std::string_view lang, std::string_view rel, std::string_view root) {
  const bool pt = lang == "pt-BR";
  SideNav s;
  s.lang = std::string(lang);
  s.l = pt ? &PtLabels() : &EnLabels();
  s.root = std::string(root);
  s.raw_path = std::string(root) + std::string(rel);
  for (const NavEntry& e : NavTable()) {
    std::string_view path = pt ? e.pt_path : e.en_path;
    std::string_view group = pt ? e.pt_group : e.en_group;
    // A named row opens a group. The second condition makes sure that a group exists before back()
    // is used.
    if (!group.empty() || s.groups.empty()) s.groups.push_back({std::string(group), {}});
    // For "pt/regras.md" and root "../", nine of twelve characters are kept, which gives
    // "../pt/regras.html".
    std::string href = std::string(root) + std::string(path.substr(0, path.size() - 3)) + ".html";
    s.groups.back().links.push_back(
        {std::move(href), std::string(pt ? e.pt_title : e.en_title), path == rel});
  }
  return s;
}

}  // namespace quorvane::docsite::internal
