// Chooses the language of a bilingual page before it paints: a remembered
// choice, else the browser's first Portuguese or English preference, else English.
(function () {
  var d = document.documentElement;
  var lang = null;
  try {
    lang = localStorage.getItem("quorvane-lang");
  } catch (e) {}
  if (lang !== "pt" && lang !== "en") {
    lang = "en";
    var prefs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || ""];
    for (var i = 0; i < prefs.length; i++) {
      var p = String(prefs[i]).toLowerCase();
      if (p.indexOf("pt") === 0) { lang = "pt"; break; }
      if (p.indexOf("en") === 0) { lang = "en"; break; }
    }
  }
  d.setAttribute("data-lang", lang);
  if (d.getAttribute("data-page") === "landing") d.lang = lang === "pt" ? "pt-BR" : "en";
})();
