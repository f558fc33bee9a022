// The table of devices: sorted by a column (a click on its heading; again, the other way),
// filtered by the search box, and drawn a screenful at a time (rows of a fixed height, the rest
// stand-in space), so that thousands of devices cost no more than the rows in sight. A click on a
// row centres the map on its device.
import {ageText, colour, speedText, speedValue, unitInfo} from "./units.js";

const ROW_H = 23;          // px: a cell's 22 and its border
const SPARE_ROWS = 6;      // drawn beyond each edge of the box
const RESORT_MS = 1000;    // a sort by a changing value is refreshed this often

export function statusText(fleet, d) {
  // Stale before quiet: while the link does not deliver, the server cannot tell a quiet device.
  let s = !d.has_fix ? "no fix yet" : fleet.stale() ? "stale" : d.quiet ? "quiet" : d.status === 1 ? "live" : "status " + d.status;
  if (d.outrange > 0) s += ", out of range \u00d7" + d.outrange;
  return s;
}

export class DeviceTable {
  constructor(fleet, onSelect, onChange) {
    this.fleet = fleet;
    this.box = document.getElementById("table-box");
    this.body = document.querySelector("#devices tbody");
    this.heads = document.querySelectorAll("#devices th");
    this.search = document.getElementById("search");
    this.sortKey = "id";
    this.sortDir = 1;
    this.query = "";
    this.order = [];
    this.orderDirty = true;
    this.sortedAt = 0;
    this.drawn = "";
    this.selected = null;
    this.box.addEventListener("scroll", () => { this.scrolled = true; onChange(); });
    this.heads.forEach(th => th.addEventListener("click", () => {
      if (this.sortKey === th.dataset.key) this.sortDir = -this.sortDir;
      else { this.sortKey = th.dataset.key; this.sortDir = 1; }
      this.orderDirty = true;
      onChange();
    }));
    this.search.addEventListener("input", () => {
      this.query = this.search.value.trim().toLowerCase();
      this.orderDirty = true;
      this.box.scrollTop = 0;
      onChange();
    });
    // Enter: the first device found, centred.
    this.search.addEventListener("keydown", e => {
      if (e.key === "Enter" && this.order.length) onSelect(this.order[0]);
    });
    this.body.addEventListener("click", e => {
      const tr = e.target.closest("tr[data-id]");
      if (tr) onSelect(tr.dataset.id);
    });
  }

  value(d, key, now) {
    switch (key) {
    case "id": return d.id;
    case "time": return d.time || "";
    case "age": return typeof d.rx === "number" ? now - d.rx : Infinity;
    case "speed": return d.has_fix ? d.speed : -Infinity;
    case "course": return d.has_fix ? d.course : -Infinity;
    default: return statusText(this.fleet, d);
    }
  }

  sort(now) {
    const q = this.query, key = this.sortKey, dir = this.sortDir;
    const rows = [];
    for (const d of this.fleet.devices.values()) {
      if (!q || d.id.toLowerCase().includes(q)) rows.push([this.value(d, key, now), d.id]);
    }
    rows.sort((a, b) => {
      const c = typeof a[0] === "number" ? (a[0] === b[0] ? 0 : a[0] < b[0] ? -1 : 1) : a[0].localeCompare(b[0]);
      return (c || (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0)) * dir;
    });
    this.order = rows.map(r => r[1]);
    this.sortedAt = now;
    this.orderDirty = false;
  }

  // Once per frame: the order when it may have changed, the rows in sight when anything did.
  frame(now, changed) {
    const fleet = this.fleet;
    const byValue = this.sortKey !== "id";
    const resort = this.orderDirty || fleet.added || (byValue && fleet.tableDirty && now - this.sortedAt >= RESORT_MS);
    if (resort) this.sort(now);
    const second = Math.floor(now / 1000);
    if (!changed && !resort && !this.scrolled && second === this.second) return;
    this.second = second;
    this.scrolled = false;
    const n = this.order.length;
    const first = Math.max(0, Math.floor(this.box.scrollTop / ROW_H) - SPARE_ROWS);
    const last = Math.min(n, Math.ceil((this.box.scrollTop + this.box.clientHeight) / ROW_H) + SPARE_ROWS);
    const body = this.body;
    // Stand-ins above and below, then one row per device in sight (the rows are reused).
    while (body.rows.length < 2) body.appendChild(padRow());
    const top = body.rows[0];
    const rowsWanted = last - first;
    while (body.rows.length - 2 < rowsWanted) body.insertBefore(document.createElement("tr"), body.lastChild);
    while (body.rows.length - 2 > rowsWanted) body.removeChild(body.rows[body.rows.length - 2]);
    top.firstChild.style.height = (first * ROW_H) + "px";
    body.lastChild.firstChild.style.height = ((n - last) * ROW_H) + "px";
    for (let i = first; i < last; i++) this.fill(body.rows[i - first + 1], fleet.devices.get(this.order[i]), now);
    document.getElementById("shown").textContent = this.query ? n + " of " + fleet.devices.size + " found" : "";
    this.heads.forEach(th => {
      if (th.dataset.key === this.sortKey) th.setAttribute("aria-sort", this.sortDir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    });
    document.getElementById("speed-head").textContent = unitInfo().speed;
  }

  fill(tr, d, now) {
    if (!d) return;
    if (tr.cells.length !== 6) {
      tr.textContent = "";
      for (let k = 0; k < 6; k++) tr.appendChild(document.createElement("td"));
      tr.cells[0].appendChild(document.createElement("span")).className = "swatch";
      tr.cells[0].appendChild(document.createTextNode(""));
      tr.cells[3].className = tr.cells[4].className = "num";
      tr.cells[5].className = "status";
    }
    const fleet = this.fleet;
    tr.dataset.id = d.id;
    tr.classList.toggle("quiet", !!d.quiet);
    tr.classList.toggle("stale", d.has_fix && fleet.stale());
    tr.classList.toggle("outrange", d.outrange > 0);
    tr.classList.toggle("selected", d.id === this.selected);
    tr.title = d.quiet ? "no fix for " + fleet.quietAfter + " s or more" :
      d.has_fix && fleet.stale() ? "the link to the host is not delivering: the last fix known" : "";
    const c = tr.cells;
    c[0].firstChild.style.background = colour(d.id);
    set(c[0].lastChild, d.id);
    set(c[1], d.time || "");
    set(c[2], typeof d.rx === "number" ? ageText(now - d.rx) : "");
    set(c[3], d.has_fix ? speedText(d.speed) : "");
    set(c[4], d.has_fix ? Number(d.course).toFixed(1) + "\u00b0" : "");
    const status = statusText(fleet, d);
    set(c[5], status);
    if (c[5].title !== status) c[5].title = status;
    c[3].dataset.value = d.has_fix ? String(speedValue(d.speed)) : "";
  }

  centreRow(id) {
    this.selected = id;
    const i = this.order.indexOf(id);
    if (i < 0) return;
    const y = i * ROW_H;
    if (y < this.box.scrollTop || y + ROW_H > this.box.scrollTop + this.box.clientHeight) {
      this.box.scrollTop = Math.max(0, y - this.box.clientHeight / 2);
    }
    this.scrolled = true;
  }
}

function set(node, text) {
  if (node.nodeType === Node.TEXT_NODE) { if (node.data !== text) node.data = text; }
  else if (node.textContent !== text) node.textContent = text;
}

function padRow() {
  const tr = document.createElement("tr");
  tr.className = "pad";
  const td = document.createElement("td");
  td.colSpan = 6;
  tr.appendChild(td);
  return tr;
}
