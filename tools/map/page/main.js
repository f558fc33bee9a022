// gps-map's page: the configuration from api/config, a Leaflet map over the offline basemap, the
// live fleet from the event stream, the table, and replay and export from the history. Messages
// only change the fleet's state; one animation frame draws what changed since the last.
import {addBasemap} from "./basemap.js";
import {Fleet} from "./fleet.js";
import {CLUSTER_OFF_ZOOM, DeviceIcon, LiveLayer} from "./live.js";
import {Replay} from "./replay.js";
import {linkText, watch} from "./stream.js";
import {DeviceTable} from "./table.js";
import {ageText, setUnit, unit, unitInfo, UNITS, utcText} from "./units.js";

const $ = id => document.getElementById(id);

async function configuration() {
  for (;;) {
    try {
      const r = await fetch("api/config", {cache: "no-store"});
      if (r.status === 401) { window.location.href = "login"; return null; }
      if (r.ok) return await r.json();
      $("link").textContent = "the map's server answers " + r.status + ": trying again";
    } catch (e) {
      $("link").textContent = "the map's server does not answer: trying again";
    }
    await new Promise(ok => setTimeout(ok, 2000));
  }
}

async function start() {
  const config = await configuration();
  if (!config) return;
  let stats = null;
  let pending = false;
  const fleet = new Fleet(() => schedule());
  fleet.clock(config);
  if (config.quiet_after) fleet.quietAfter = config.quiet_after;
  if (config.track_points) fleet.trackPoints = config.track_points;
  if (config.login) {
    $("logout").hidden = false;
    $("logout-button").title = "logged in as " + (config.user || "?");
  }

  const maxZoom = (config.tiles && config.tiles.max_zoom) || 19;
  const map = L.map("map", {minZoom: 2, maxZoom: maxZoom, worldCopyJump: false, zoomSnap: 1,
    maxBounds: [[-89, -540], [89, 540]], maxBoundsViscosity: 0.8});
  map.setView([20, 0], 2);
  const scale = L.control.scale({metric: true, imperial: unit() !== "kmh", position: "bottomleft"}).addTo(map);
  const basemap = addBasemap(map, config).catch(e => {
    console.error("gps-map: no basemap:", e.message);
    map.attributionControl.addAttribution("no basemap: " + e.message);
    return null;
  });

  // Moves the page makes itself (fitting the fleet) keep the fleet followed; the operator's own end it.
  let following = true, auto = 0;
  const autoMove = f => { auto++; try { f(); } finally { auto--; } };
  map.on("movestart", () => { if (!auto) following = false; });
  map.on("moveend", () => schedule());

  const live = new LiveLayer(map, fleet, id => select(id));
  const table = new DeviceTable(fleet, id => select(id), () => schedule());
  const replay = new Replay(map, fleet, config, bind => new DeviceIcon({bind}));
  live.show(true);

  function select(id) {
    const d = fleet.devices.get(id);
    live.select(id);
    table.centreRow(id);
    replay.preferred = id;
    if (d && d.has_fix) {
      following = false;
      const m = live.markers.get(id);
      const alone = m && m._icon;
      map.setView([d.lat, d.lon], alone ? map.getZoom() : Math.max(map.getZoom(), CLUSTER_OFF_ZOOM), {animate: false});
    }
    schedule();
  }

  let fitted = null;
  function follow() {
    const b = live.bounds();
    if (!b) return;
    if (fitted && fitted.contains(b)) return;
    fitted = b.pad(0.15);
    autoMove(() => map.fitBounds(fitted, {maxZoom: CLUSTER_OFF_ZOOM, animate: false}));
  }
  $("fit").addEventListener("click", () => { following = true; fitted = null; follow(); schedule(); });

  $("units").value = unit();
  $("units").addEventListener("change", e => {
    const before = unitInfo();
    setUnit(e.target.value);
    const st = $("stop-speed");
    st.value = (Number(st.value) / before.perKnot * unitInfo().perKnot).toFixed(1);
    for (const s of document.querySelectorAll(".unit-speed")) s.textContent = unitInfo().speed;
    scale.remove();
    scale.options.imperial = unit() !== "kmh";
    scale.addTo(map);
    live.repaintAll();
    replay.unitsChanged();
    fleet.tableDirty = true;
    table.scrolled = true;
    schedule();
  });
  for (const s of document.querySelectorAll(".unit-speed")) s.textContent = unitInfo().speed;

  // Live or replay: one on the map at a time.
  for (const b of document.querySelectorAll("#tabs button")) {
    b.addEventListener("click", () => {
      const tab = b.dataset.tab;
      for (const x of document.querySelectorAll("#tabs button")) x.setAttribute("aria-selected", String(x === b));
      for (const p of document.querySelectorAll("aside section[data-panel]")) p.hidden = p.dataset.panel !== tab;
      live.show(tab === "live");
      replay.show(tab === "replay");
      document.body.dataset.mode = tab;
      table.scrolled = true;
      schedule();
    });
  }
  document.body.dataset.mode = "live";

  function schedule() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(frame);
  }

  function frame() {
    pending = false;
    const now = fleet.serverNow();
    const changed = fleet.takeChanged();
    // The view first, so that the markers move and the tracks are chosen for the view shown.
    if (following && live.shown && (fleet.added || changed.size)) follow();
    if (live.shown) live.frame(changed);
    else for (const id of changed) live.carry.add(id);
    $("empty").hidden = fleet.devices.size > 0 || !live.shown;
    table.frame(now, fleet.tableDirty || changed.size > 0);
    if (fleet.outrangeDirty) drawOutrange();
    drawHeader(now);
    fleet.added = false;
    fleet.tableDirty = false;
    fleet.outrangeDirty = false;
    document.body.dataset.ready = "1";
  }

  function drawHeader(now) {
    const l = linkText(fleet);
    const el = $("link");
    el.textContent = l.text;
    el.className = l.cls;
    el.dataset.state = !fleet.streamUp ? "stream-down" : fleet.link ? fleet.link.state : "connecting";
    if (fleet.linkDirty) { fleet.linkDirty = false; live.repaintAll(); }
    let fixed = 0, quiet = 0;
    for (const d of fleet.devices.values()) { if (d.has_fix) fixed++; if (d.quiet) quiet++; }
    const n = fleet.devices.size;
    const staleN = fleet.stale() ? fixed : 0;
    $("summary").textContent = n + " device" + (n === 1 ? "" : "s") + ", " + fixed + " with a fix" +
      (quiet ? ", " + quiet + " quiet" : "") + (staleN ? ", " + staleN + " stale" : "");
    const rate = $("rate");
    if (stats && now - stats.now < 5000) {
      rate.textContent = stats.events_per_s + (stats.events_per_s === 1 ? " event/s" : " events/s");
      rate.title = "events " + stats.events + (stats.history && stats.history.on ? ", recorded " + stats.history.recorded +
        ", dropped " + stats.history.dropped : "");
    } else rate.textContent = "";
  }

  function drawOutrange() {
    const list = $("outrange");
    list.textContent = "";
    for (let i = fleet.outrange.length - 1; i >= 0; i--) {
      const e = fleet.outrange[i];
      const li = document.createElement("li");
      li.dataset.id = e.id;
      li.dataset.time = String(e.time);
      li.textContent = utcText(e.time * 1000) + " UTC  " + e.id + " covered too little ground";
      list.appendChild(li);
    }
    $("no-outrange").hidden = fleet.outrange.length > 0;
  }

  // Ages, the link's countdown and the "for N s" move with the clock, not with messages.
  setInterval(schedule, 1000);
  watch(fleet, m => { stats = m; schedule(); });
  window.addEventListener("resize", () => { fitted = null; if (following) follow(); schedule(); });
  schedule();

  // For tests and tools: the live objects (see tests/map/map_browser_test.py).
  window.gpsMap = {map, fleet, live, table, replay, config, basemap, ageText, UNITS};
}

start();
