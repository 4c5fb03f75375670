// The status page.  The script builds every element with createElement and fills it with
// textContent, never with markup, so a name from a server is always shown as text.  Elements
// carry stable classes and data attributes for scripts and tests: a product version is
// tr.product[data-vendor=UUID][data-product=N][data-version=V], its count td.in-use.
#include <string>

#include "web/views.h"

namespace tally::web {

namespace {

// The mark occurs once in page_text, as the value of refreshSeconds in the script. status_page
// writes the number over it, and refresh() waits that many seconds after each attempt before it
// fetches status.json again. It waits the same whether the attempt worked or failed, so a failed
// fetch is retried at the same pace.
constexpr char refresh_mark[] = "@REFRESH_SECONDS@";

// The raw string's delimiter lets the HTML and script hold any quote or parenthesis. Each
// refresh() rebuilds every server section from scratch. draw sets takenEpoch before mapping the
// servers because serverSection reads it as a reachable server's chart end. In usageChart the time
// axis spans at least 60 s and the token axis at least 1. With points starting 600 s back, a point
// 300 s in lands at x = 36 + 0.5 × 596 = 334, and 3 tokens against a peak of 6 lands at y = 140 −
// 66 = 74.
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
.expiring { color: #a60; font-weight: bold; }
.expired { color: #a00; font-weight: bold; }
section.stale .vendor, section.stale .usage { opacity: .55; }
svg.usage { border: 1px solid #ccc; background: #fff; }
svg.usage text { font-size: 11px; font-family: sans-serif; }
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
  row.appendChild(expiryCell(p));
  const cell = el("td", "holders");
  cell.appendChild(holders(p.users));
  row.appendChild(cell);
  return row;
}

// The expiry as stored, and the days left: marked within a month, and once past.
function expiryCell(p) {
  if (!p.expiry) return el("td", "expiry", "none");
  const days = p.days_left;
  const left = p.expired ? "expired" : days === 0 ? "last day" :
               days === 1 ? "1 day left" : days + " days left";
  const cell = el("td", "expiry" + (p.expired ? " expired" : days < 30 ? " expiring" : ""),
                  p.expiry + " (" + left + ")");
  if (p.start) cell.title = "valid from " + p.start;
  return cell;
}

// Tokens in use per product over the last hours, one line per product version, drawn here
// as SVG from the points status.json gives (the peak of each minute).
const svgNamespace = "http://www.w3.org/2000/svg";
const palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b"];

function svg(tag, attributes, text) {
  const e = document.createElementNS(svgNamespace, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function usageChart(usage, now) {
  const section = el("section", "usage");
  section.appendChild(el("h3", "", "Tokens in use, last hours"));
  const series = usage.filter(s => s.points.length > 0);
  if (series.length === 0) {
    section.appendChild(el("p", "note none", "Nothing seen yet."));
    return section;
  }
  const width = 640, height = 160, left = 36, right = 8, top = 8, bottom = 20;
  let from = now, most = 1;
  for (const s of series)
    for (const [t, tokens] of s.points) { from = Math.min(from, t); most = Math.max(most, tokens); }
  const span = Math.max(60, now - from);
  const x = t => left + (t - from) / span * (width - left - right);
  const y = v => height - bottom - v / most * (height - top - bottom);
  const chart = svg("svg", {"class": "usage", width: width, height: height,
                            viewBox: "0 0 " + width + " " + height, role: "img"});
  chart.appendChild(svg("line", {x1: left, y1: top, x2: left, y2: height - bottom, stroke: "#888"}));
  chart.appendChild(svg("line", {x1: left, y1: height - bottom, x2: width - right,
                                 y2: height - bottom, stroke: "#888"}));
  chart.appendChild(svg("text", {x: left - 4, y: y(most) + 4, "text-anchor": "end"}, most));
  chart.appendChild(svg("text", {x: left - 4, y: y(0) + 4, "text-anchor": "end"}, 0));
  const clock = t => new Date(t * 1000).toTimeString().slice(0, 5);
  chart.appendChild(svg("text", {x: left, y: height - 4}, clock(from)));
  chart.appendChild(svg("text", {x: width - right, y: height - 4, "text-anchor": "end"},
                        clock(now)));
  const legend = el("ul", "users legend");
  series.forEach((s, i) => {
    const colour = palette[i % palette.length];
    // Steps: each minute's peak holds until the next point.
    const points = [];
    s.points.forEach(([t, tokens], j) => {
      const next = j + 1 < s.points.length ? s.points[j + 1][0] : Math.min(now, t + 60);
      points.push(x(t) + "," + y(tokens), x(next) + "," + y(tokens));
    });
    const line = svg("polyline", {"class": "series", fill: "none", stroke: colour,
                                  "stroke-width": 2, points: points.join(" ")});
    line.dataset.vendor = s.vendor;
    line.dataset.product = String(s.product);
    line.dataset.version = s.version;
    const name = s.vendor + " / " + s.name + " " + s.version;
    line.appendChild(svg("title", {}, name));
    chart.appendChild(line);
    const item = el("li", "", "\u2014 " + name);
    item.style.color = colour;
    legend.appendChild(item);
  });
  section.appendChild(chart);
  section.appendChild(legend);
  return section;
}

function vendorSection(v) {
  const section = el("section", "vendor");
  section.dataset.vendor = v.id;
  section.appendChild(el("h3", "vendor-name", v.name));
  if (v.error) {
    section.appendChild(errorText("Its products could not be listed", v.error));
    return section;
  }
  const t = table("products",
                  ["Product", "Id", "Version", "In use", "Waiting", "Expires", "Holders"],
                  [1, 3, 4]);
  for (const p of v.products) t.tBodies[0].appendChild(productRow(v, p));
  section.appendChild(t);
  return section;
}

function denialsSection(log) {
  const section = el("section", "denials");
  section.appendChild(el("h3", "", "Recent denials"));
  if (log.error) section.appendChild(errorText("The log could not be read", log.error));
  if (log.denials.length === 0) {
    section.appendChild(el("p", "note none", "None."));
    return section;
  }
  const t = table("denials", ["Time", "Vendor", "Product", "Version", "User", "Reason"], []);
  for (const r of log.denials) {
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
    section.appendChild(errorText("Unreachable", s.error));
    if (!s.stale) return section;
    section.classList.add("stale");
    section.appendChild(el("p", "note stale-note",
                           "Stale: as it last answered, at " +
                           s.as_of.slice(0, 19).replace("T", " ") + "."));
  }
  section.appendChild(el("p", "note server-info", s.host + ", " + s.os + ", " + s.version));
  for (const v of s.vendors) section.appendChild(vendorSection(v));
  section.appendChild(usageChart(s.usage, s.reachable ? takenEpoch : s.as_of_epoch));
  section.appendChild(denialsSection(s.log));
  return section;
}

let takenEpoch = 0;

function draw(status) {
  takenEpoch = status.taken_epoch;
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

// run calls this once at startup, and the route handler captures the result, so every request for
// / gets the same text. Everything about the servers reaches the browser later through
// status.json. main limits refresh_seconds to 1–3600, so the script gets a plain decimal number
// and setTimeout waits between 1 s and 1 h.
std::string status_page(unsigned refresh_seconds)
{
    // A copy of the constant, since page_text itself cannot be edited; the returned string owns
    // its text.
    std::string page = page_text;
    // sizeof counts the array's terminating NUL, so subtracting one leaves the 17 characters of
    // the mark itself. With refresh_seconds 5 the script line becomes const refreshSeconds = 5;.
    // Only the first occurrence is replaced, which is enough because page_text holds one. If the
    // mark were taken out of page_text, find would return npos and replace would throw
    // std::out_of_range.
    page.replace(page.find(refresh_mark), sizeof refresh_mark - 1, std::to_string(refresh_seconds));
    return page;
}

}  // namespace tally::web
