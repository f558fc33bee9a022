// The live fleet as the event stream tells it: each device's record and short track, the
// out-of-range events, the link to the host. Messages only change this state and note what
// changed; the drawing reads it once per animation frame.

export class Fleet {
  constructor(onChange = () => {}) {
    this.onChange = onChange;         // told of every message, so that a frame is asked for
    this.devices = new Map();     // id -> record (the server's fields, plus track and latText/lonText)
    this.outrange = [];           // oldest first, at most outrangeKept
    this.trackPoints = 30;
    this.quietAfter = 30;
    this.outrangeKept = 100;
    this.link = null;             // the server's link object, null before the first
    this.streamUp = false;        // the page's own event stream
    this.skew = 0;                // server clock - page clock, ms
    this.rate = null;             // the last stats message
    this.changed = new Set();     // ids whose record changed since the drawing last looked
    this.added = false;           // devices came or went
    this.tableDirty = true;
    this.outrangeDirty = true;
    this.linkDirty = true;
  }

  serverNow() { return Date.now() + this.skew; }

  // Stale: what the page shows of it may no longer be true (quiet, or the link is not delivering).
  stale() { return !this.streamUp || !this.link || this.link.state !== "subscribed"; }

  merge(rec) {
    let d = this.devices.get(rec.id);
    if (!d) {
      d = {id: rec.id, track: []};
      this.devices.set(rec.id, d);
      this.added = true;
    }
    for (const k in rec) if (k !== "track" && k !== "append") d[k] = rec[k];
    if (rec.has_fix) {
      d.latText = Number(rec.lat).toFixed(6);
      d.lonText = Number(rec.lon).toFixed(6);
    }
    this.changed.add(d.id);
    return d;
  }

  clock(m) { if (typeof m.now === "number") this.skew = m.now - Date.now(); }

  onSnapshot(m) {
    this.clock(m);
    this.devices.clear();
    this.added = true;
    this.trackPoints = m.track_points ?? this.trackPoints;
    this.quietAfter = m.quiet_after ?? this.quietAfter;
    this.outrangeKept = m.outrange_kept ?? this.outrangeKept;
    for (const rec of m.devices || []) {
      const d = this.merge(rec);
      d.track = (rec.track || []).slice(-this.trackPoints);
    }
    this.outrange = (m.outrange || []).slice(-this.outrangeKept);
    this.setLink(m.link);
    this.outrangeDirty = this.tableDirty = true;
    this.onChange();
  }

  onUpdate(m) {
    this.clock(m);
    for (const rec of m.devices || []) {
      const d = this.merge(rec);
      if (rec.append && rec.append.length) {
        for (const p of rec.append) d.track.push(p);
        if (d.track.length > this.trackPoints) d.track.splice(0, d.track.length - this.trackPoints);
      }
    }
    if (m.outrange && m.outrange.length) {
      for (const e of m.outrange) this.outrange.push(e);
      if (this.outrange.length > this.outrangeKept) this.outrange.splice(0, this.outrange.length - this.outrangeKept);
      this.outrangeDirty = true;
    }
    this.tableDirty = true;
    this.onChange();
  }

  setLink(link) {
    if (!link) return;
    const was = this.link && this.link.state;
    this.link = link;
    this.linkDirty = true;
    // Every device's staleness follows the link.
    if (was !== link.state) for (const id of this.devices.keys()) this.changed.add(id);
    this.tableDirty = true;
    this.onChange();
  }

  setStream(up) {
    if (this.streamUp === up) return;
    this.streamUp = up;
    this.linkDirty = this.tableDirty = true;
    for (const id of this.devices.keys()) this.changed.add(id);
    this.onChange();
  }

  takeChanged() {
    const c = this.changed;
    this.changed = new Set();
    return c;
  }
}
