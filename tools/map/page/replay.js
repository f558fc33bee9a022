// Replay and export: the devices and the time range picked, their tracks from gps-map's history
// (GeoJSON from api/track, with the distance, stops and maximum speed the server works out),
// played at 1x to 60x along a time slider. At a slider time every device stands at its last fix
// received at or before it: exactly a stored fix, never a guess between two. A device may be
// followed; each track can be downloaded as GeoJSON, GPX or CSV.
import {colour, distanceText, durationText, isoZ, knotsOf, speedText, speedValue, unitInfo, utcText} from "./units.js";

const $ = id => document.getElementById(id);

// datetime-local inputs hold "YYYY-MM-DDTHH:MM[:SS]", read here as UTC.
function inputMs(el) {
  const v = el.value;
  if (!v) return NaN;
  return Date.parse(v.length === 16 ? v + ":00Z" : v + "Z");
}
function setInput(el, ms) { el.value = new Date(ms).toISOString().slice(0, 19); }

// A JSON answer of gps-map's API; an error's reason (its "error") as the exception's message. A
// session that ended sends the page to the login.
async function api(url) {
  const res = await fetch(url, {cache: "no-store"});
  if (res.status === 401) { window.location.href = "login"; throw new Error("the session has ended"); }
  let body = null;
  try { body = await res.json(); } catch (e) { /* not JSON: said below */ }
  if (!res.ok || body === null) throw new Error((body && body.error) || "HTTP " + res.status);
  return body;
}

// The index of the last value <= t in an ascending array, or -1.
export function lastAtOrBefore(a, t) {
  let lo = 0, hi = a.length - 1, best = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] <= t) { best = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return best;
}

export class Replay {
  constructor(map, fleet, config, makeIcon) {
    this.map = map;
    this.fleet = fleet;
    this.config = config;
    this.makeIcon = makeIcon;
    this.layer = L.layerGroup();
    this.renderer = L.canvas({padding: 0.2});
    this.tracks = new Map();         // id -> {id, rx, lat, lon, latText, lonText, speed, course, fixTime, props, marker, line}
    this.t = 0;
    this.start = 0;
    this.end = 0;
    this.playing = false;
    this.rate = 10;
    this.follow = "";
    this.loadSeq = 0;
    this.shown = false;
    if (!config.history) {
      $("replay-off").hidden = false;
      $("replay-form").hidden = true;
      return;
    }
    const to = Math.floor(fleet.serverNow() / 1000) * 1000 + 1000;
    setInput($("replay-to"), to);
    setInput($("replay-from"), to - 3600 * 1000);
    $("replay-find").addEventListener("click", () => this.find());
    $("replay-load").addEventListener("click", () => this.load());
    $("replay-filter").addEventListener("input", () => this.filterList());
    $("play").addEventListener("click", () => this.play(!this.playing));
    $("play-rate").addEventListener("change", e => { this.rate = Number(e.target.value); });
    this.rate = Number($("play-rate").value);
    $("follow").addEventListener("change", e => { this.follow = e.target.value; this.seek(this.t); });
    $("slider").addEventListener("input", e => { this.play(false); this.seek(Number(e.target.value)); });
    $("stops").addEventListener("click", e => {
      const li = e.target.closest("li[data-from]");
      if (li) { this.play(false); this.seek(Number(li.dataset.from)); }
    });
    for (const id of ["stop-speed", "stop-time"]) $(id).addEventListener("change", () => { if (this.tracks.size) this.load(); });
  }

  show(on) {
    if (on === this.shown) return;
    this.shown = on;
    if (on) this.layer.addTo(this.map); else { this.play(false); this.layer.remove(); }
  }

  range() {
    const from = inputMs($("replay-from")), to = inputMs($("replay-to"));
    if (!isFinite(from) || !isFinite(to)) throw new Error("give both times");
    if (to <= from) throw new Error("the end is not after the start");
    return {from: isoZ(from), to: isoZ(to)};
  }

  status(text) { $("replay-status").textContent = text; }

  async find() {
    let r;
    try { r = this.range(); } catch (e) { this.status(e.message); return; }
    this.status("looking...");
    try {
      const body = await api("api/devices?from=" + r.from + "&to=" + r.to);
      const list = $("replay-devices");
      const keep = new Set(this.checked());
      if (this.fleet.devices.has(this.preferred)) keep.add(this.preferred);
      list.textContent = "";
      for (const d of body.devices) {
        const li = document.createElement("li");
        li.dataset.id = d.id;
        const box = document.createElement("input");
        box.type = "checkbox";
        box.value = d.id;
        box.id = "pick-" + d.id;
        box.checked = keep.has(d.id);
        const label = document.createElement("label");
        label.htmlFor = box.id;
        label.textContent = " " + d.id + " ";
        const n = document.createElement("span");
        n.className = "muted";
        n.textContent = "(" + d.fixes + " fixes on those days)";
        li.append(box, label, n);
        list.appendChild(li);
      }
      this.filterList();
      this.status(body.devices.length ? body.devices.length + " device" + (body.devices.length === 1 ? "" : "s") + " in the history" :
        "no device in the history then");
    } catch (e) {
      this.status("cannot list the devices: " + e.message);
    }
  }

  filterList() {
    const q = $("replay-filter").value.trim().toLowerCase();
    for (const li of $("replay-devices").children) li.hidden = q !== "" && !li.dataset.id.toLowerCase().includes(q);
  }

  checked() { return Array.from($("replay-devices").querySelectorAll("input:checked"), b => b.value); }

  stopSettings() {
    const kn = knotsOf(Number($("stop-speed").value));
    const s = Math.round(Number($("stop-time").value));
    return {kn: Math.min(Math.max(isFinite(kn) ? kn : 1, 0), 100), s: Math.min(Math.max(isFinite(s) ? s : 60, 1), 86400)};
  }

  url(id, format, r) {
    let u = "api/track?id=" + encodeURIComponent(id) + "&from=" + r.from + "&to=" + r.to + "&format=" + format;
    if (format === "geojson") {
      const st = this.stopSettings();
      u += "&stop_kn=" + st.kn.toFixed(6) + "&stop_s=" + st.s;
    }
    return u;
  }

  async load() {
    let r;
    try { r = this.range(); } catch (e) { this.status(e.message); return; }
    const ids = this.checked();
    if (!ids.length) { this.status("pick one device or more"); return; }
    const seq = ++this.loadSeq;
    this.status("loading " + ids.length + " track" + (ids.length === 1 ? "" : "s") + "...");
    let loaded;
    try {
      loaded = await Promise.all(ids.map(async id => {
        try {
          return this.parse(id, await api(this.url(id, "geojson", r)));
        } catch (e) {
          throw new Error(id + ": " + e.message);
        }
      }));
    } catch (e) {
      if (seq === this.loadSeq) this.status("cannot load: " + e.message);
      return;
    }
    if (seq !== this.loadSeq) return; // a later load took over
    this.clear();
    this.range_ = r;
    for (const t of loaded) this.tracks.set(t.id, t);
    this.draw();
    const fixes = loaded.reduce((n, t) => n + t.rx.length, 0);
    this.status(fixes + " fixes loaded");
  }

  parse(id, gj) {
    const t = {id, rx: [], lat: [], lon: [], latText: [], lonText: [], speed: [], course: [], fixTime: [], props: {}, outrange: []};
    for (const f of gj.features || []) {
      const p = f.properties || {};
      if (p.kind === "outrange") { t.outrange.push(f); continue; }
      t.props = p;
      const g = f.geometry;
      const coords = !g ? [] : g.type === "Point" ? [g.coordinates] : g.coordinates;
      for (let i = 0; i < coords.length; i++) {
        t.lon.push(coords[i][0]);
        t.lat.push(coords[i][1]);
        t.latText.push(Number(coords[i][1]).toFixed(6));
        t.lonText.push(Number(coords[i][0]).toFixed(6));
      }
      t.rx = p.rx || [];
      t.speed = p.speed || [];
      t.course = p.course || [];
      t.fixTime = p.fix_time || [];
    }
    return t;
  }

  clear() {
    this.play(false);
    this.layer.clearLayers();
    this.tracks.clear();
  }

  draw() {
    let start = Infinity, end = -Infinity;
    const follow = $("follow");
    const before = this.follow;
    follow.textContent = "";
    follow.appendChild(new Option("nobody", ""));
    for (const t of this.tracks.values()) {
      if (t.rx.length) { start = Math.min(start, t.rx[0]); end = Math.max(end, t.rx[t.rx.length - 1]); }
      const pts = t.lat.map((lat, i) => [lat, t.lon[i]]);
      t.line = L.polyline(pts, {renderer: this.renderer, color: colour(t.id), weight: 3, opacity: 0.7, interactive: false});
      this.layer.addLayer(t.line);
      t.marker = L.marker(pts[0] || [0, 0], {keyboard: false, icon: this.makeIcon(div => this.paint(t, div))});
      t.index = -2;
      for (const s of t.props.stops || []) {
        const m = L.marker([s.lat, s.lon], {keyboard: false, icon: L.divIcon({className: "stop-mark", html: "<div></div>", iconSize: [0, 0]})});
        m.bindTooltip(t.id + ": stop of " + durationText(s.duration_s) + " from " + utcText(s.from) + " UTC");
        this.layer.addLayer(m);
      }
      for (const f of t.outrange) {
        if (!f.geometry) continue;
        const c = f.geometry.coordinates;
        this.layer.addLayer(L.circleMarker([c[1], c[0]], {renderer: this.renderer, radius: 7, color: "#c62828", weight: 2, fill: false})
          .bindTooltip(t.id + ": out of range, fix of " + utcText(f.properties.time * 1000) + " UTC"));
      }
      follow.appendChild(new Option(t.id, t.id));
    }
    this.follow = this.tracks.has(before) ? before : (this.tracks.size === 1 ? this.tracks.keys().next().value : "");
    follow.value = this.follow;
    if (!isFinite(start)) { start = end = Date.parse(this.range_.from); }
    this.start = start;
    this.end = end;
    const slider = $("slider");
    slider.min = String(start);
    slider.max = String(end);
    $("player").hidden = false;
    this.stats();
    this.seek(start);
    const all = [];
    for (const t of this.tracks.values()) for (let i = 0; i < t.lat.length; i++) all.push([t.lat[i], t.lon[i]]);
    if (all.length) this.map.fitBounds(L.latLngBounds(all).pad(0.15), {maxZoom: 17, animate: false});
  }

  paint(t, div) {
    const i = t.index;
    div.dataset.id = t.id;
    div.classList.add("replay");
    div.style.setProperty("--c", colour(t.id));
    div.lastChild.textContent = t.id;
    if (i < 0) return;
    div.dataset.lat = t.latText[i];
    div.dataset.lon = t.lonText[i];
    div.dataset.rx = String(t.rx[i]);
    div.dataset.index = String(i);
    const moving = (t.speed[i] || 0) >= 0.5;
    div.classList.toggle("moving", moving);
    div.firstChild.style.transform = moving ? "rotate(" + (t.course[i] || 0) + "deg)" : "";
    div.title = t.id + "\n" + t.latText[i] + ", " + t.lonText[i] + "\nreceived " + utcText(t.rx[i]) + " UTC" +
      (t.fixTime[i] ? "\nreceiver's time " + t.fixTime[i] : "") + "\n" + speedText(t.speed[i] || 0) + " " + unitInfo().speed;
  }

  // Every device at its last fix at or before t; hidden before its first.
  seek(t) {
    this.t = Math.min(Math.max(t, this.start), this.end);
    $("slider").value = String(this.t);
    for (const tr of this.tracks.values()) {
      const i = lastAtOrBefore(tr.rx, this.t);
      if (i === tr.index) continue;
      tr.index = i;
      if (i < 0) { this.layer.removeLayer(tr.marker); continue; }
      tr.marker.setLatLng([tr.lat[i], tr.lon[i]]);
      if (!this.layer.hasLayer(tr.marker)) this.layer.addLayer(tr.marker);
      else if (tr.marker._icon) this.paint(tr, tr.marker._icon);
    }
    const f = this.tracks.get(this.follow);
    let text = utcText(this.t) + " UTC";
    if (f && f.index >= 0) {
      const i = f.index;
      text += " \u2014 " + f.id + ": " + speedText(f.speed[i] || 0) + " " + unitInfo().speed +
        (f.fixTime[i] ? ", receiver's time " + f.fixTime[i] : "");
      if (this.shown) this.map.panTo([f.lat[i], f.lon[i]], {animate: false});
    }
    $("replay-time").textContent = text;
  }

  play(on) {
    if (on && this.tracks.size === 0) return;
    if (on && this.t >= this.end) this.seek(this.start);
    this.playing = on;
    const b = $("play");
    b.textContent = on ? "pause" : "play";
    b.setAttribute("aria-pressed", String(on));
    if (!on) return;
    let last = performance.now();
    const step = now => {
      if (!this.playing) return;
      const t = this.t + (now - last) * this.rate;
      last = now;
      this.seek(t);
      if (this.t >= this.end) { this.play(false); return; }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }

  stats() {
    const body = $("replay-stats").tBodies[0];
    body.textContent = "";
    const stops = [];
    for (const t of this.tracks.values()) {
      const p = t.props;
      const tr = body.insertRow();
      tr.dataset.id = t.id;
      const cells = [t.id, String(t.rx.length), distanceText(p.distance_m || 0),
        t.rx.length ? speedText(p.max_speed_kn || 0) + " " + unitInfo().speed : "", String((p.stops || []).length)];
      cells.forEach((text, k) => {
        const td = tr.insertCell();
        td.textContent = text;
        if (k > 0) td.className = "num";
      });
      tr.cells[2].dataset.metres = String(p.distance_m || 0);
      tr.cells[3].dataset.value = String(speedValue(p.max_speed_kn || 0));
      const links = tr.insertCell();
      for (const [format, label] of [["geojson", "GeoJSON"], ["gpx", "GPX"], ["csv", "CSV"]]) {
        const a = document.createElement("a");
        a.className = "dl";
        a.dataset.format = format;
        a.href = this.url(t.id, format, this.range_);
        a.download = "";
        a.textContent = label;
        links.appendChild(a);
      }
      for (const s of p.stops || []) stops.push(Object.assign({id: t.id}, s));
    }
    stops.sort((a, b) => a.from - b.from);
    const list = $("stops");
    list.textContent = "";
    for (const s of stops) {
      const li = document.createElement("li");
      li.dataset.id = s.id;
      li.dataset.from = String(s.from);
      li.dataset.to = String(s.to);
      li.textContent = s.id + "  " + utcText(s.from) + " \u2013 " + utcText(s.to).slice(11) + " UTC (" + durationText(s.duration_s) + ")";
      list.appendChild(li);
    }
    $("no-stops").hidden = stops.length > 0;
  }

  unitsChanged() {
    if (this.tracks.size) { this.stats(); this.seek(this.t); }
  }
}
