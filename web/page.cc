// The status page.  The script builds every element with createElement and fills it with
// textContent, never with markup, so a name from a server is always shown as text.  Elements
// carry stable classes and data attributes for scripts and tests: a product version is
// tr.product[data-vendor=UUID][data-product=N][data-version=V], its count td.in-use.
#include <string>

#include "web/views.h"

namespace tally::web {

namespace {

constexpr char refresh_mark[] = "@REFRESH_SECONDS@";

constexpr char page_text[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tally license servers</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.2em; margin: 0; }
h3 { font-size: 1em; margin: 1em 0 .3em; }
.note { color: #666; font-size: .9em; margin: 0; }
.problem, .error { color: #a00; }
section.server { border-top: 2px solid #446; margin-top: 1.2em; padding-top: .5em; }
table { border-collapse: collapse; margin-bottom: .5em; }
th, td { text-align: left; padding: .15em 1em .15em 0; vertical-align: top; }
th { border-bottom: 1px solid #aaa; font-weight: normal; color: #555; }
.number { text-align: right; }
.full { color: #a00; font-weight: bold; }
ul.users { margin: 0; padding: 0; list-style: none; }
</style>
</head>
<body>
<h1>Tally license servers</h1>
<p class="note">Read-only.  <span id="updated">Loading&hellip;</span>
<span id="problem" class="problem"></span></p>
<noscript><p>This page draws its tables with JavaScript; the same data is at
<a href="status.json">status.json</a>.</p></noscript>
<main id="servers"></main>
<script>
"use strict";
const refreshSeconds = @REFRESH_SECONDS@;

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function table(className, headings, numeric) {
  const t = el("table", className);
  const head = t.createTHead().insertRow();
  headings.forEach((h, i) => head.appendChild(el("th", numeric.includes(i) ? "number" : "", h)));
  t.appendChild(el("tbody"));
  return t;
}

function errorText(what, error) {
  return el("p", "error", what + ": " + error.status_text);
}

function holders(users) {
  const list = el("ul", "users");
  for (const u of users) {
    const who = u.user + " on " + u.host + (u.display ? " (" + u.display + ")" : "");
    const tokens = u.tokens === 1 ? "1 token" : u.tokens + " tokens";
    const item = el("li", "user", who + ": " + tokens + ", held " + u.held);
    item.title = "since " + u.since;
    list.appendChild(item);
  }
  return list;
}

function productRow(vendor, p) {
  const row = el("tr", "product");
  row.dataset.vendor = vendor.id;
  row.dataset.product = String(p.product);
  row.dataset.version = p.version;
  row.appendChild(el("td", "name", p.name));
  row.appendChild(el("td", "product-id number", p.product));
  row.appendChild(el("td", "version", p.version));
  if (p.error) {
    const cell = el("td", "error", p.error.status_text);
    cell.colSpan = 3;
    row.appendChild(cell);
    return row;
  }
  const full = p.licenses > 0 && p.in_use >= p.licenses;
  row.appendChild(el("td", "in-use number" + (full ? " full" : ""), p.in_use + " of " + p.licenses));
  row.appendChild(el("td", "queue number", p.waiting));
  const cell = el("td", "holders");
  cell.appendChild(holders(p.users));
  row.appendChild(cell);
  return row;
}

function vendorSection(v) {
  const section = el("section", "vendor");
  section.dataset.vendor = v.id;
  section.appendChild(el("h3", "vendor-name", v.name));
  if (v.error) {
    section.appendChild(errorText("Its products could not be listed", v.error));
    return section;
  }
  const t = table("products", ["Product", "Id", "Version", "In use", "Waiting", "Holders"],
                  [1, 3, 4]);
  for (const p of v.products) t.tBodies[0].appendChild(productRow(v, p));
  section.appendChild(t);
  return section;
}

function denialsSection(log) {
  const section = el("section", "denials");
  section.appendChild(el("h3", "", "Recent denials"));
  if (log.error) section.appendChild(errorText("The log could not be read", log.error));
  if (log.refusals.length === 0) {
    section.appendChild(el("p", "note none", "None."));
    return section;
  }
  const t = table("denials", ["Time", "Vendor", "Product", "Version", "User", "Reason"], []);
  for (const r of log.refusals) {
    const row = el("tr", "denial");
    const product = r.product_name ? r.product_name + " (" + r.product + ")" : String(r.product);
    const who = r.user + (r.host ? " on " + r.host : "");
    [["time", r.time.slice(0, 19).replace("T", " ")], ["vendor", r.vendor], ["product", product],
     ["version", r.version], ["user", who], ["reason", r.status_text]]
      .forEach(([c, text]) => row.appendChild(el("td", c, text)));
    t.tBodies[0].appendChild(row);
  }
  section.appendChild(t);
  return section;
}

function serverSection(s) {
  const section = el("section", "server");
  section.dataset.server = s.server;
  section.appendChild(el("h2", "server-name", s.server));
  if (!s.reachable) {
    section.classList.add("unreachable");
    section.appendChild(errorText("Not reached", s.error));
    return section;
  }
  section.appendChild(el("p", "note server-info", s.host + ", " + s.os + ", " + s.version));
  for (const v of s.vendors) section.appendChild(vendorSection(v));
  section.appendChild(denialsSection(s.log));
  return section;
}

function draw(status) {
  document.getElementById("servers").replaceChildren(...status.servers.map(serverSection));
  document.getElementById("updated").textContent =
    "Updated " + status.taken.slice(0, 19).replace("T", " ") + ".";
}

async function refresh() {
  const problem = document.getElementById("problem");
  try {
    const response = await fetch("status.json", {cache: "no-store"});
    if (!response.ok) throw new Error("status " + response.status);
    draw(await response.json());
    problem.textContent = "";
  } catch (e) {
    problem.textContent = "Could not refresh: " + e.message;
  }
  setTimeout(refresh, refreshSeconds * 1000);
}

refresh();
</script>
</body>
</html>
)page";

}  // namespace

std::string status_page(unsigned refresh_seconds)
{
    std::string page = page_text;
    page.replace(page.find(refresh_mark), sizeof refresh_mark - 1, std::to_string(refresh_seconds));
    return page;
}

}  // namespace tally::web
