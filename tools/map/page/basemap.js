// The offline basemap: land, coasts and borders of Natural Earth's countries (world-atlas,
// TopoJSON, decoded by topojson-client), drawn on a canvas of their own below everything else,
// with country names at the zooms where they help. An operator's tile server, when gps-map was
// given one, is drawn over it.

const LABEL_ZOOMS = [3, 7];

export async function addBasemap(map, config) {
  map.createPane("basemap");
  map.getPane("basemap").style.zIndex = 150;
  map.createPane("countries");
  map.getPane("countries").style.zIndex = 160;
  map.getPane("countries").style.pointerEvents = "none";
  if (config.tiles && config.tiles.url) {
    L.tileLayer(config.tiles.url, {
      attribution: config.tiles.attribution || "",
      maxZoom: config.tiles.max_zoom || 19,
    }).addTo(map);
  }
  const url = config.basemap && (config.basemap.countries || config.basemap.countries_low);
  if (!url) throw new Error("the configuration names no basemap");
  const r = await fetch(url);
  if (!r.ok) throw new Error("the basemap " + url + ": HTTP " + r.status);
  const topo = await r.json();
  const countries = topo.objects.countries;
  const renderer = L.canvas({pane: "basemap", padding: 0.3});
  const common = {pane: "basemap", renderer: renderer, interactive: false};
  const land = topojson.feature(topo, countries);
  L.geoJSON(land, Object.assign({style: {stroke: false, fill: true, fillColor: "#f3f0e7", fillOpacity: 1}}, common)).addTo(map);
  L.geoJSON(topojson.mesh(topo, countries, (a, b) => a === b),
    Object.assign({style: {color: "#7f9fb5", weight: 1, opacity: 1, fill: false}}, common)).addTo(map);
  L.geoJSON(topojson.mesh(topo, countries, (a, b) => a !== b),
    Object.assign({style: {color: "#b0a4bb", weight: 1, opacity: 1, dashArray: "4 3", fill: false}}, common)).addTo(map);
  map.attributionControl.addAttribution("coasts and borders: Natural Earth");

  const labels = L.layerGroup();
  for (const f of land.features) {
    const at = labelPoint(f.geometry);
    const name = f.properties && f.properties.name;
    if (!at || !name) continue;
    const span = document.createElement("span");
    span.className = "country";
    span.textContent = name;
    labels.addLayer(L.marker(at, {pane: "countries", interactive: false, keyboard: false,
      icon: L.divIcon({className: "country-labels", html: span, iconSize: [0, 0]})}));
  }
  const showLabels = () => {
    const z = map.getZoom(), on = z >= LABEL_ZOOMS[0] && z <= LABEL_ZOOMS[1];
    if (on && !map.hasLayer(labels)) labels.addTo(map);
    else if (!on && map.hasLayer(labels)) labels.remove();
  };
  map.on("zoomend", showLabels);
  showLabels();
  return {features: land.features.length};
}

// The centroid of the largest outer ring (in degrees, flat: good enough to place a name).
function labelPoint(g) {
  if (!g) return null;
  const polys = g.type === "Polygon" ? [g.coordinates] : g.type === "MultiPolygon" ? g.coordinates : [];
  let best = null, bestArea = 0;
  for (const p of polys) {
    const ring = p[0];
    let a = 0, cx = 0, cy = 0;
    for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
      const f = ring[j][0] * ring[i][1] - ring[i][0] * ring[j][1];
      a += f;
      cx += (ring[j][0] + ring[i][0]) * f;
      cy += (ring[j][1] + ring[i][1]) * f;
    }
    if (Math.abs(a) > bestArea) { bestArea = Math.abs(a); best = [cy / (3 * a), cx / (3 * a)]; }
  }
  return best;
}
