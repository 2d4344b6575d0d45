// Copy buttons, the in-place language switch, the menu and the table of contents.
(function () {
  var d = document.documentElement;
  var labels = JSON.parse(document.getElementById("qv-labels").textContent);
  var KEY = "quorvane-lang";

  function remember(lang) {
    try {
      localStorage.setItem(KEY, lang);
    } catch (e) {}
  }
  function chosen() {
    var l = d.getAttribute("data-lang");
    if (l === "pt" || l === "en") return l;
    return (d.lang || "").indexOf("pt") === 0 ? "pt" : "en";
  }
  // The language a block is read in: its nearest marked ancestor's, else the page's choice.
  function langOf(el) {
    for (var n = el; n && n !== d; n = n.parentElement) {
      var l = n.getAttribute("lang");
      if (l) return l.indexOf("pt") === 0 ? "pt" : "en";
    }
    return chosen();
  }

  var buttons = [];
  function label(b) {
    var l = labels[langOf(b.block)];
    return b.block.tagName === "FIGURE" ? l.copyPrompt : l.copy;
  }
  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    return new Promise(function (resolve, reject) {
      var ta = document.createElement("textarea");
      ta.value = text;
      ta.setAttribute("readonly", "");
      ta.style.position = "fixed";
      ta.style.opacity = "0";
      document.body.appendChild(ta);
      ta.select();
      var ok = document.execCommand("copy");
      document.body.removeChild(ta);
      ok ? resolve() : reject(new Error("copy refused"));
    });
  }
  document.querySelectorAll(".codeblock:not(.output), figure.prompt").forEach(function (block) {
    var btn = document.createElement("button");
    btn.type = "button";
    btn.className = "copy";
    var b = { block: block, btn: btn, timer: 0 };
    btn.textContent = label(b);
    btn.addEventListener("click", function () {
      var text = block.querySelector("pre").textContent.replace(/\n$/, "");
      copyText(text).then(function () {
        btn.textContent = labels[langOf(block)].copied;
        btn.classList.add("done");
        clearTimeout(b.timer);
        b.timer = setTimeout(function () {
          btn.textContent = label(b);
          btn.classList.remove("done");
        }, 1500);
      });
    });
    block.appendChild(btn);
    buttons.push(b);
  });

  function apply(lang) {
    d.setAttribute("data-lang", lang);
    if (d.getAttribute("data-page") === "landing") d.lang = lang === "pt" ? "pt-BR" : "en";
    document.querySelectorAll("button[data-set-lang]").forEach(function (x) {
      x.setAttribute("aria-pressed", x.getAttribute("data-set-lang") === lang ? "true" : "false");
    });
    buttons.forEach(function (b) {
      if (!b.btn.classList.contains("done")) b.btn.textContent = label(b);
    });
  }
  var switchable = document.querySelector("button[data-set-lang]") !== null;
  if (switchable) apply(chosen());
  document.querySelectorAll("button[data-set-lang]").forEach(function (x) {
    x.addEventListener("click", function () {
      var lang = x.getAttribute("data-set-lang");
      remember(lang);
      apply(lang);
    });
  });
  document.querySelectorAll("a[data-lang-link]").forEach(function (a) {
    a.addEventListener("click", function () {
      remember(a.getAttribute("data-lang-link"));
    });
  });
  window.addEventListener("pageshow", function (e) {
    if (!e.persisted || !switchable) return;
    var l = null;
    try {
      l = localStorage.getItem(KEY);
    } catch (err) {}
    if (l === "pt" || l === "en") apply(l);
  });

  var menu = document.querySelector("button.menu");
  if (menu) {
    menu.addEventListener("click", function () {
      var open = document.body.classList.toggle("nav-open");
      menu.setAttribute("aria-expanded", open ? "true" : "false");
    });
  }
  var toc = document.querySelector("details.toc");
  if (toc && window.matchMedia("(max-width: 75rem)").matches) toc.removeAttribute("open");
})();
