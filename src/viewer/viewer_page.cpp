// The page served at "/": one self-contained document (inline style and script, nothing
// fetched from elsewhere). Text from the routes is written with textContent, never as HTML.
#include "viewer/http_backend.hpp"

namespace tovrel::viewer {

// Returns a view of a string literal with static storage, so the view stays valid for the whole
// program and callers may keep it without copying. In the browser the page reloads the source list
// every 2 s and the HUD every 250 ms, and sets a new frame URL 15 times a second. The changing t
// query keeps each frame URL distinct, so the browser fetches a fresh image each time. Failed
// fetches are dropped silently and the next timer tick tries again.
std::string_view viewer_page_html() {
  // A source button calls /select and then reloads the list on success and on failure alike, so
  // the bold "sel" mark always follows the server's choice. In the HUD, ms() keeps one decimal
  // below 10 and rounds above: 3.46 shows as "3.5ms", 12.6 as "13ms". Elapsed time gains an hour
  // field once it reaches 60 minutes: 3725 s gives m = 62 and "1:02:05". Episode, seed, sps, fps,
  // chunk and size are left out at their not-applicable values.
  static constexpr std::string_view page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tovrel viewer</title>
<style>
body{background:#111;color:#ccc;font:14px system-ui,sans-serif;margin:0;text-align:center}
#bar{padding:8px}
#hud{padding:4px;color:#9c9;font-variant-numeric:tabular-nums;min-height:1.2em;white-space:pre-wrap}
#f{max-width:100vw;max-height:82vh;image-rendering:pixelated;background:#000}
button{margin:3px;padding:4px 10px;background:#222;color:#ccc;border:1px solid #444;border-radius:4px;cursor:pointer}
button.sel{font-weight:bold;border-color:#888;background:#333}
</style>
</head>
<body>
<div id="bar"></div>
<div id="ctl"><button id="skip" title="end the current episode and advance (n)">end episode ▸</button></div>
<div id="hud"></div>
<img id="f" alt="waiting for frames…">
<script>
"use strict";
const bar = document.getElementById("bar");
const hud = document.getElementById("hud");
const img = document.getElementById("f");
document.getElementById("skip").addEventListener("click", () => { fetch("/skip").catch(() => {}); });

function loadSources() {
  fetch("/sources.json").then(r => r.json()).then(d => {
    bar.textContent = "";
    d.sources.forEach((label, i) => {
      const b = document.createElement("button");
      b.textContent = label;
      if (i === d.selected) b.className = "sel";
      b.addEventListener("click", () => { fetch("/select?i=" + i).then(loadSources, loadSources); });
      bar.appendChild(b);
    });
  }).catch(() => {});
}

function ms(v) {
  v = v || 0;
  return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + "ms";
}
function two(n) { return String(n).padStart(2, "0"); }

function hudText(h) {
  const parts = [];
  if (h.episodes > 0) parts.push("ep " + h.episode + "/" + h.episodes);
  parts.push("step " + h.step);
  const s = Math.max(0, Math.floor(h.elapsed_s || 0));
  const m = Math.floor(s / 60);
  parts.push(m >= 60 ? Math.floor(m / 60) + ":" + two(m % 60) + ":" + two(s % 60) : m + ":" + two(s % 60));
  if (h.seed >= 0) parts.push("seed " + h.seed);
  parts.push("model " + ms(h.model_ms));
  parts.push("env " + ms(h.env_ms));
  if (h.sps) parts.push(h.sps.toFixed(1) + " sps");
  if (h.fps) parts.push(Math.round(h.fps) + " fps");
  if (h.chunk_len > 1) parts.push("chunk " + h.chunk_pos + "/" + h.chunk_len);
  if (h.width > 0) parts.push(h.width + "\u00d7" + h.height);
  parts.push("R " + Number(h.reward).toFixed(2));
  if (h.outcome) parts.push(h.outcome);
  return parts.join("   \u00b7   ");
}

function loadHud() {
  fetch("/hud.json").then(r => r.json()).then(h => { hud.textContent = hudText(h); }).catch(() => {});
}

loadSources();
setInterval(loadSources, 2000);
setInterval(loadHud, 250);
setInterval(() => { img.src = "/frame?t=" + Date.now(); }, 1000 / 15);
</script>
</body>
</html>
)html";
  return page;
}

}  // namespace tovrel::viewer
