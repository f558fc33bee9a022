// The live fleet on the map: each device a marker (clustered while they are too many to tell
// apart, labelled when the map is close enough), tracks for the devices in view at high zoom.
// Called once per animation frame with the devices that changed: a marker moves in the clusters
// only when it moved by half a pixel or more at the zoom shown, and at most MOVE_BUDGET of them
// per frame, so that thousands of devices at 10 Hz cost a frame a little work each.
import {colour, speedText, unitInfo, utcText} from "./units.js";

export const CLUSTER_OFF_ZOOM = 16;  // from this zoom on, every device is a marker of its own
const LABEL_ZOOM = 9;                // labels from this zoom on
export const TRACK_ZOOM = 12;        // tracks of the devices in view from this zoom on
const MAX_TRACKS = 1500;             // more in view than that: only the selected one's
const MOVE_BUDGET = 1500;            // markers moved in the clusters per frame, at most
const MIN_MOVE_PX = 0.5;

// A device's marker: a div at the fix, its glyph and label drawn by bind(div) each time Leaflet
// makes the element (when the marker comes into view).
export const DeviceIcon = L.DivIcon.extend({
  options: {className: "dev", iconSize: [0, 0], html: false},
  createIcon(old) {
    const div = L.DivIcon.prototype.createIcon.call(this, old);
    const glyph = document.createElement("div");
    glyph.className = "glyph";
    const label = document.createElement("span");
    label.className = "lbl";
    div.append(glyph, label);
    this.options.bind(div);
    return div;
  },
});

export class LiveLayer {
  constructor(map, fleet, onSelect) {
    this.map = map;
    this.fleet = fleet;
    this.onSelect = onSelect;
    this.selected = null;
    this.markers = new Map();        // id -> L.Marker
    this.tracks = new Map();         // id -> L.Polyline, for devices whose track is drawn
    this.carry = new Set();          // ids left over by the budget, done next frame
    this.unplaced = new Set();       // ids whose marker stands where it was, out of sight
    this.clusters = L.markerClusterGroup({
      disableClusteringAtZoom: CLUSTER_OFF_ZOOM,
      maxClusterRadius: 50,
      showCoverageOnHover: false,
      spiderfyOnMaxZoom: false,
      removeOutsideVisibleBounds: true,
      chunkedLoading: true,
      // No animated splitting and joining: with thousands of markers it costs frames, and a marker
      // is where its fix is the moment the zoom ends.
      animate: false,
    });
    this.trackRenderer = L.canvas({padding: 0.2});
    this.trackLayer = L.layerGroup();
    this.shown = false;
    this.viewDirty = true;
    map.on("moveend", () => {
      this.viewDirty = true;
      for (const id of this.unplaced) this.carry.add(id);
      this.unplaced.clear();
    });
    // Closer, a move too small to show before may show now.
    map.on("zoomend", () => {
      for (const [id, m] of this.markers) {
        const d = this.fleet.devices.get(id);
        if (d && m.placed && (m.placed[0] !== d.lat || m.placed[1] !== d.lon)) this.carry.add(id);
      }
    });
    map.on("zoomend", () => map.getContainer().classList.toggle("far", map.getZoom() < LABEL_ZOOM));
    map.getContainer().classList.toggle("far", map.getZoom() < LABEL_ZOOM);
  }

  show(on) {
    if (on === this.shown) return;
    this.shown = on;
    if (on) { this.clusters.addTo(this.map); this.trackLayer.addTo(this.map); this.viewDirty = true; }
    else { this.clusters.remove(); this.trackLayer.remove(); }
  }

  // The element of a device as the fleet has it now: state as classes, the course as rotation.
  paint(d, div) {
    const fleet = this.fleet;
    div.dataset.id = d.id;
    div.dataset.lat = d.latText;
    div.dataset.lon = d.lonText;
    div.style.setProperty("--c", colour(d.id));
    div.classList.toggle("moving", d.speed >= 0.5);
    div.classList.toggle("quiet", !!d.quiet);
    div.classList.toggle("stale", fleet.stale());
    div.classList.toggle("outrange", d.outrange > 0);
    div.classList.toggle("selected", d.id === this.selected);
    const glyph = div.firstChild, label = div.lastChild;
    glyph.style.transform = d.speed >= 0.5 ? "rotate(" + (d.course || 0) + "deg)" : "";
    if (label.textContent !== d.id) label.textContent = d.id;
    div.title = d.id + "\n" + d.latText + ", " + d.lonText + "\n" + (d.time || "") + " UTC (receiver)\n" +
      speedText(d.speed) + " " + unitInfo().speed + ", " + Number(d.course).toFixed(1) + "\u00b0" +
      (typeof d.rx === "number" ? "\nreceived " + utcText(d.rx) + " UTC" : "");
  }

  markerOf(d) {
    const id = d.id;
    const m = L.marker([d.lat, d.lon], {keyboard: false, icon: new DeviceIcon({bind: div => this.paint(this.fleet.devices.get(id) || d, div)})});
    m.on("click", () => this.onSelect(d.id));
    m.deviceId = d.id;
    m.placed = [d.lat, d.lon];
    return m;
  }

  // Once per frame: new devices added, changed ones moved or repainted, tracks brought up to date.
  frame(changed) {
    const fleet = this.fleet;
    if (fleet.added) {
      for (const [id, m] of this.markers) {
        if (!fleet.devices.has(id)) { this.clusters.removeLayer(m); this.markers.delete(id); this.dropTrack(id); }
      }
    }
    for (const id of this.carry) changed.add(id);
    this.carry.clear();
    const z = this.map.getZoom();
    const pxPerDeg = 256 * Math.pow(2, z) / 360;
    const view = this.map.getBounds().pad(0.5);
    const fresh = [], moving = [];
    for (const id of changed) {
      const d = fleet.devices.get(id);
      if (!d || !d.has_fix) continue;
      let m = this.markers.get(id);
      if (!m) {
        m = this.markerOf(d);
        this.markers.set(id, m);
        fresh.push(m);
        continue;
      }
      const dx = (d.lon - m.placed[1]) * pxPerDeg;
      const dy = (d.lat - m.placed[0]) * pxPerDeg / Math.cos(d.lat * Math.PI / 180);
      if (dx * dx + dy * dy >= MIN_MOVE_PX * MIN_MOVE_PX) {
        // Out of sight (before and after), a move changes nothing shown: it waits for the view
        // to come to it.
        if (!view.contains(m.placed) && !view.contains([d.lat, d.lon])) this.unplaced.add(id);
        else if (moving.length < MOVE_BUDGET) { moving.push(m); this.unplaced.delete(id); }
        else { this.carry.add(id); continue; }
      }
      if (m._icon) this.paint(d, m._icon);
    }
    if (moving.length) {
      // Out of the clusters, moved, and back in bulk: one refresh of the clusters for them all.
      this.clusters.removeLayers(moving);
      // The bulk removal leaves the clusters listening to the markers' moves: told of each, they
      // would take each out and in again one by one (their own flag for moves they make).
      this.clusters._ignoreMove = true;
      for (const m of moving) this.place(m);
      this.clusters._ignoreMove = false;
      this.clusters.options.chunkedLoading = false;
      this.clusters.addLayers(moving);
      this.clusters.options.chunkedLoading = true;
    }
    if (fresh.length) this.clusters.addLayers(fresh);
    this.drawTracks(changed);
  }

  place(m) {
    const d = this.fleet.devices.get(m.deviceId);
    m.setLatLng([d.lat, d.lon]);
    m.placed = [d.lat, d.lon];
  }

  dropTrack(id) {
    const t = this.tracks.get(id);
    if (t) { this.trackLayer.removeLayer(t); this.tracks.delete(id); }
  }

  // Tracks: for the devices in view at TRACK_ZOOM and closer (all or none of them, so that a
  // missing track never looks like a device standing still), and the selected device's always.
  drawTracks(changed) {
    const fleet = this.fleet;
    if (this.viewDirty) {
      this.viewDirty = false;
      const want = new Set();
      if (this.map.getZoom() >= TRACK_ZOOM) {
        const b = this.map.getBounds().pad(0.2);
        for (const d of fleet.devices.values()) {
          if (d.has_fix && b.contains([d.lat, d.lon])) want.add(d.id);
          if (want.size > MAX_TRACKS) { want.clear(); break; }
        }
      }
      if (this.selected && fleet.devices.has(this.selected)) want.add(this.selected);
      for (const id of Array.from(this.tracks.keys())) if (!want.has(id)) this.dropTrack(id);
      for (const id of want) {
        if (this.tracks.has(id)) continue;
        const d = fleet.devices.get(id);
        const t = L.polyline(d.track, {renderer: this.trackRenderer, color: colour(id), weight: id === this.selected ? 4 : 2,
          opacity: 0.6, interactive: false});
        this.tracks.set(id, t);
        this.trackLayer.addLayer(t);
      }
    }
    for (const id of changed) {
      const t = this.tracks.get(id);
      if (t) t.setLatLngs(fleet.devices.get(id).track);
    }
  }

  select(id) {
    const before = this.selected;
    this.selected = id;
    for (const x of [before, id]) {
      const m = x && this.markers.get(x);
      const d = x && this.fleet.devices.get(x);
      if (m && m._icon && d) this.paint(d, m._icon);
      this.dropTrack(x);
    }
    this.viewDirty = true;
  }

  repaintAll() {
    for (const [id, m] of this.markers) {
      const d = this.fleet.devices.get(id);
      if (m._icon && d) this.paint(d, m._icon);
    }
  }

  bounds() {
    const pts = [];
    for (const d of this.fleet.devices.values()) if (d.has_fix) pts.push([d.lat, d.lon]);
    return pts.length ? L.latLngBounds(pts) : null;
  }
}
