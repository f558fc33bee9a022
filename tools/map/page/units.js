// Speed and distance units (a choice kept in the browser), ages and UTC times as the page shows them.

export const UNITS = {
  kmh: {speed: "km/h", perKnot: 1.852, distance: "km", metresPer: 1000},
  kn: {speed: "kn", perKnot: 1, distance: "NM", metresPer: 1852},
  mph: {speed: "mph", perKnot: 1.852 / 1.609344, distance: "mi", metresPer: 1609.344},
};
const KEY = "gps-map.speed-unit";

// Storage may be refused (a private window, a policy): then the choice lasts as long as the page.
let current = "kmh";
try {
  const kept = window.localStorage.getItem(KEY);
  if (kept in UNITS) current = kept;
} catch (e) { /* the default stands */ }

export function unit() { return current; }
export function unitInfo() { return UNITS[current]; }
export function setUnit(u) {
  if (!(u in UNITS)) return;
  current = u;
  try { window.localStorage.setItem(KEY, u); } catch (e) { /* kept for this page only */ }
}

export function speedValue(knots) { return knots * UNITS[current].perKnot; }
export function speedText(knots) { return speedValue(knots).toFixed(1); }
export function knotsOf(value) { return value / UNITS[current].perKnot; }
export function distanceText(metres) {
  const u = UNITS[current];
  return (metres / u.metresPer).toFixed(metres < u.metresPer * 10 ? 2 : 1) + " " + u.distance;
}

// "12 s ago", "4 min ago", "3 h ago", "2 d ago": whole units, rounded down.
export function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return s + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  if (s < 86400) return Math.floor(s / 3600) + " h ago";
  return Math.floor(s / 86400) + " d ago";
}

// "2024-05-01 12:00:05" (UTC), and with milliseconds when they are not zero.
export function utcText(ms) {
  const t = new Date(ms).toISOString();
  return t.slice(0, 10) + " " + t.slice(11, t.endsWith(".000Z") ? 19 : 23);
}
export function isoZ(ms) { return new Date(ms).toISOString().replace(".000Z", "Z"); }

export function durationText(s) {
  s = Math.round(s);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}

// A colour of its own for each id, the same on every page.
export function colour(id) {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) >>> 0;
  return "hsl(" + (h % 360) + ", 70%, 38%)";
}
