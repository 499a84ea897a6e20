/*
 * Holds the whole viewer page as one string, with markup, style and script together. On loading,
 * the script builds an input for each control from /api/controls, then asks /api/status at once
 * and again every 1000 ms for the figures and the size list. A changed control or size is posted
 * back, and the number or status shown afterwards comes from the server's answer. The script's
 * requests go through its call(), which copies a token from the page's address into a header and
 * throws the server's text on a failure, for the message line.
 */
#include "app/live_view/serve_page.h"

namespace serve_page {

// The camera's JPEG frames carry video levels (luma 16 to 235). The page stretches them to full
// range while drawing, with an SVG filter on the picture: (v - 16) / 219 in every colour channel.
// The frames themselves, and what /stream.mjpg and /snapshot.jpg send, stay as the driver returns
// them.
const std::string& Html() {
    static const std::string kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>pccam live view</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 16px; background: #1e1f22; color: #e8e8e8; }
  h1 { font-size: 18px; margin: 0 0 12px 0; font-weight: 600; }
  #layout { display: flex; gap: 24px; align-items: flex-start; flex-wrap: wrap; }
  #picture { display: inline-block; background: #000; line-height: 0; }
  a { color: #8cf; }
  #view { filter: url(#video-levels); image-rendering: auto; min-width: 320px; min-height: 240px; }
  #side { min-width: 320px; max-width: 420px; }
  fieldset { border: 1px solid #44464b; border-radius: 6px; margin: 0 0 12px 0; padding: 8px 12px; }
  legend { color: #9ab; padding: 0 4px; }
  .control { display: grid; grid-template-columns: 120px 1fr 56px; gap: 8px; align-items: center;
             margin: 4px 0; }
  .control output { text-align: right; font-variant-numeric: tabular-nums; }
  .control.inactive { opacity: 0.45; }
  #figures { display: grid; grid-template-columns: auto auto; gap: 2px 16px;
             font-variant-numeric: tabular-nums; }
  #message { color: #f88; min-height: 1.2em; }
  .note { color: #999; font-size: 12px; max-width: 480px; }
</style>
</head>
<body>
<svg width="0" height="0" style="position:absolute" aria-hidden="true">
  <filter id="video-levels" color-interpolation-filters="sRGB">
    <feComponentTransfer>
      <feFuncR type="linear" slope="1.164384" intercept="-0.073059"/>
      <feFuncG type="linear" slope="1.164384" intercept="-0.073059"/>
      <feFuncB type="linear" slope="1.164384" intercept="-0.073059"/>
    </feComponentTransfer>
  </filter>
</svg>
<h1 id="title">pccam</h1>
<div id="layout">
  <div>
    <div id="picture"><img id="view" src="/stream.mjpg" alt="live picture"></div>
    <p class="note">The camera sends video levels (16 to 235); this page stretches them to full
    range for display (an SVG filter: (v&nbsp;&minus;&nbsp;16)&nbsp;/&nbsp;219). The stream and
    the snapshot carry the camera's frames unchanged: <a href="/stream.mjpg">/stream.mjpg</a>,
    <a href="/snapshot.jpg">/snapshot.jpg</a>.</p>
  </div>
  <div id="side">
    <fieldset><legend>Stream</legend>
      <div class="control"><label for="size">size</label><select id="size"></select><span></span></div>
      <div id="figures"></div>
    </fieldset>
    <div id="controls"></div>
    <div id="message"></div>
  </div>
</div>
<script>
"use strict";
const token = new URLSearchParams(location.search).get("token");
const message = document.getElementById("message");

async function call(path, body) {
  const options = { headers: {} };
  if (body !== undefined) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  if (token) options.headers["X-Pccam-Token"] = token;
  const response = await fetch(path, options);
  const text = await response.text();
  if (!response.ok) throw new Error(text || response.statusText);
  return JSON.parse(text);
}

function show(error) { message.textContent = error ? String(error.message || error) : ""; }

const inputs = {};

function buildControls(list) {
  const box = document.getElementById("controls");
  box.textContent = "";
  const sets = {};
  for (const c of list) {
    if (!sets[c.set]) {
      const fieldset = document.createElement("fieldset");
      const legend = document.createElement("legend");
      legend.textContent = c.set;
      fieldset.appendChild(legend);
      box.appendChild(fieldset);
      sets[c.set] = fieldset;
    }
    const row = document.createElement("div");
    row.className = "control" + (c.value === null || !c.settable ? " inactive" : "");
    const label = document.createElement("label");
    label.textContent = c.name;
    label.htmlFor = "control-" + c.name;
    const input = document.createElement("input");
    input.id = "control-" + c.name;
    input.name = c.name;
    const output = document.createElement("output");
    if (c.min === 0 && c.max === 1) {
      input.type = "checkbox";
      input.checked = c.value === 1;
    } else {
      input.type = "range";
      input.min = c.min;
      input.max = c.max;
      input.step = c.step > 0 ? c.step : 1;
    }
    const current = c.value !== null ? c.value : c.default;
    if (input.type === "range" && current !== null) input.value = current;
    output.textContent = c.value !== null ? c.value : "\u2013";
    input.title = "range " + c.min + " to " + c.max + ", step " + c.step +
                  (c.default !== null ? ", default " + c.default : "");
    input.disabled = !c.settable;
    input.addEventListener("input", () => {
      if (input.type === "range") output.textContent = input.value;
    });
    input.addEventListener("change", async () => {
      const value = input.type === "checkbox" ? (input.checked ? 1 : 0) : Number(input.value);
      try {
        const list = await call("/api/controls", { [c.name]: value });
        const updated = list.find((x) => x.name === c.name);
        if (updated && updated.value !== null) output.textContent = updated.value;
        show(null);
      } catch (e) { show(e); }
    });
    inputs[c.name] = input;
    row.append(label, input, output);
    sets[c.set].appendChild(row);
  }
}

function figure(name, value) {
  const box = document.getElementById("figures");
  let cell = box.querySelector('[data-name="' + name + '"]');
  if (!cell) {
    const label = document.createElement("span");
    label.textContent = name;
    cell = document.createElement("span");
    cell.dataset.name = name;
    box.append(label, cell);
  }
  cell.textContent = value;
}

let sizesShown = "";
function showStatus(s) {
  document.getElementById("title").textContent =
    "pccam \u2013 " + s.sensor + " \u201cTJPG\u201d " + s.width + "x" + s.height;
  figure("frames/s (bus time)", s.busFps.toFixed(1));
  figure("frames/s (delivered)", s.wallFps.toFixed(1));
  figure("frames", s.frames);
  figure("dropped", s.dropped);
  figure("empty", s.empty);
  figure("quality", s.quality === null ? "\u2013" : s.quality);
  figure("frame bytes", s.frameBytes);
  figure("viewers", s.viewers + " of " + s.maxViewers);
  const select = document.getElementById("size");
  const current = s.width + "x" + s.height;
  if (sizesShown !== s.sizes.join(",")) {
    sizesShown = s.sizes.join(",");
    select.textContent = "";
    for (const size of s.sizes) {
      const option = document.createElement("option");
      option.value = option.textContent = size;
      select.appendChild(option);
    }
  }
  if (document.activeElement !== select) select.value = current;
}

document.getElementById("size").addEventListener("change", async (event) => {
  try {
    showStatus(await call("/api/size", { size: event.target.value }));
    show(null);
  } catch (e) { show(e); }
});

async function poll() {
  try { showStatus(await call("/api/status")); } catch (e) { show(e); }
}

(async () => {
  try { buildControls(await call("/api/controls")); } catch (e) { show(e); }
  await poll();
  setInterval(poll, 1000);
})();
</script>
</body>
</html>
)PAGE";
    // The string is built on the first call, and C++ makes other threads wait for that, so
    // handlers may call this at the same time. The reference holds until the program ends. Two
    // habits of the script matter when changing the page: a poll leaves the size list's selection
    // alone while it has the focus, so it does not undo a choice being made, and the control
    // inputs are built once, so a value changed from elsewhere shows after a reload.
    return kPage;
}

}  // namespace serve_page
