"use strict";
// The live view: builds a control for each control the server lists and keeps the figures
// current. Everything comes from the server's JSON endpoints.

const token = new URLSearchParams(location.search).get("token");
const message = document.getElementById("message");
// Tick marks for the published stepping delta, only where they stay readable.
const kMostTicks = 32;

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
  // 409: the driver took a change that did not change the camera; the body is still the list.
  if (response.status === 409) {
    const list = JSON.parse(text);
    list.notTaken = response.headers.get("X-Pccam-Not-Taken") || "the change did not take";
    return list;
  }
  if (!response.ok) throw new Error(text || response.statusText);
  return JSON.parse(text);
}

function show(error) { message.textContent = error ? String(error.message || error) : ""; }

// Changes made on the page, numbered: only the answer to the latest one sets the message, so an
// earlier change answered late cannot wipe what the latest one said.
let pageChanges = 0;

function inRange(c, value) {
  return value !== null && value >= c.min && value <= c.max;
}

function isSwitch(c) { return c.min === 0 && c.max === 1 && !c.menu; }
function isMenu(c) { return Array.isArray(c.menu); }

// Why a control cannot be moved, or "" when it can.
function refusal(c) {
  if (!c.readable) return "the driver refuses to read this control";
  if (!c.settable) return "the driver does not let this control be set";
  return "";
}

function describe(c) {
  if (isMenu(c)) return c.menu.map((item) => item.name + " (" + item.value + ")").join(", ");
  let text = "range " + c.min + " to " + c.max;
  if (c.step > 1) text += ", stepping delta " + c.step;
  if (c.default !== null) text += ", default " + c.default;
  return text;
}

function showValue(row, input, output, c, value) {
  const set = inRange(c, value);
  row.classList.toggle("unset", !set);
  output.textContent = set ? String(value) : "not set";
  if (isMenu(c)) {
    // A value the menu does not name (or none) shows as "not set".
    const named = set && c.menu.some((item) => item.value === value);
    input.value = named ? String(value) : "";
  } else if (isSwitch(c)) {
    input.checked = value === 1;
    input.setAttribute("aria-checked", String(value === 1));
  } else {
    // An unset control's slider rests on the default, else the minimum.
    input.value = String(set ? value : inRange(c, c.default) ? c.default : c.min);
  }
}

function ticks(c) {
  if (c.step <= 1 || (c.max - c.min) / c.step > kMostTicks || c.step > c.max - c.min) return null;
  const list = document.createElement("datalist");
  list.id = "ticks-" + c.name;
  for (let v = c.min; v <= c.max; v += c.step) {
    const option = document.createElement("option");
    option.value = String(v);
    list.appendChild(option);
  }
  return list;
}

function buildControl(c) {
  const row = document.createElement("div");
  row.className = "control";
  const label = document.createElement("label");
  label.textContent = c.name;
  label.htmlFor = "control-" + c.name;
  let input = document.createElement("input");
  input.id = "control-" + c.name;
  input.name = c.name;
  const output = document.createElement("output");
  output.htmlFor = input.id;
  const parts = [label, input, output];
  if (isMenu(c)) {
    input = document.createElement("select");
    input.id = "control-" + c.name;
    input.name = c.name;
    output.htmlFor = input.id;
    parts[1] = input;
    const unset = document.createElement("option");
    unset.value = "";
    unset.textContent = "not set";
    unset.disabled = true;
    input.appendChild(unset);
    for (const item of c.menu) {
      const option = document.createElement("option");
      option.value = String(item.value);
      option.textContent = item.name;
      input.appendChild(option);
    }
  } else if (isSwitch(c)) {
    input.type = "checkbox";
    input.setAttribute("role", "switch");
  } else {
    input.type = "range";
    input.min = String(c.min);
    input.max = String(c.max);
    input.step = "1";  // every value in the range can be chosen
    const list = ticks(c);
    if (list) {
      input.setAttribute("list", list.id);
      parts.push(list);
    }
  }
  input.title = describe(c);
  const why = refusal(c);
  input.disabled = why !== "";
  if (why) {
    row.classList.add("inactive");
    input.title = why + "; " + input.title;
    const note = document.createElement("span");
    note.className = "why";
    note.textContent = why;
    parts.push(note);
  }
  showValue(row, input, output, c, c.value);
  input.addEventListener("input", () => {
    if (!isSwitch(c) && !isMenu(c)) {
      output.textContent = input.value;
      row.classList.remove("unset");
    }
  });
  // Only the answer to the latest change is shown: an earlier one arriving late would put the
  // slider back where it was.
  let changes = 0;
  input.addEventListener("change", async () => {
    const value = isSwitch(c) ? (input.checked ? 1 : 0) : Number(input.value);
    const change = ++changes;
    const pageChange = ++pageChanges;
    try {
      const list = await call("/api/controls", { [c.name]: value });
      const updated = list.find((x) => x.name === c.name);
      if (updated && change === changes) showValue(row, input, output, c, updated.value);
      if (pageChange === pageChanges) show(list.notTaken ? new Error(list.notTaken) : null);
    } catch (e) {
      if (pageChange === pageChanges) show(e);
    }
  });
  row.append(...parts);
  return row;
}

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
    sets[c.set].appendChild(buildControl(c));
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
    "pccam \u2013 " + s.sensor + " \u201cTJPG\u201d " + s.width + "x" + s.height +
    (s.fields ? " (" + s.width + "x" + s.pictureHeight + " fields)" : "");
  document.getElementById("view").classList.toggle("field", s.fields);
  document.getElementById("field-note").hidden = !s.fields;
  figure("frames/s (bus time)", s.busFps.toFixed(1));
  figure("frames/s (delivered)", s.wallFps.toFixed(1));
  figure("frames", s.frames);
  figure("dropped", s.dropped);
  figure("empty", s.empty);
  figure("quality", s.quality === null ? "\u2013" : s.quality);
  figure("frame bytes", s.frameBytes);
  figure("frame age (median, p99)", s.frameAgeMs.samples === 0 ? "\u2013" :
         s.frameAgeMs.median.toFixed(1) + " ms, " + s.frameAgeMs.p99.toFixed(1) + " ms");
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
  const pageChange = ++pageChanges;
  try {
    showStatus(await call("/api/size", { size: event.target.value }));
    if (pageChange === pageChanges) show(null);
  } catch (e) {
    if (pageChange === pageChanges) show(e);
  }
});

async function poll() {
  try { showStatus(await call("/api/status")); } catch (e) { show(e); }
}

(async () => {
  try { buildControls(await call("/api/controls")); } catch (e) { show(e); }
  await poll();
  setInterval(poll, 1000);
})();
