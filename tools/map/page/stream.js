// The event stream from gps-map: messages go to the fleet; the stream's own trouble is shown as
// the link's. The browser reconnects by itself after a stream that ended; after a refusal (503:
// too many pages; 401: no session) it does not, so the page asks again itself.

export function watch(fleet, onStats) {
  let source = null;
  let retry = null;

  function open() {
    retry = null;
    source = new EventSource("events");
    source.onopen = () => fleet.setStream(true);
    source.onmessage = e => {
      let m;
      try { m = JSON.parse(e.data); } catch (err) { console.warn("gps-map: a message that is not JSON", err); return; }
      fleet.setStream(true);
      if (m.type === "snapshot") fleet.onSnapshot(m);
      else if (m.type === "update") fleet.onUpdate(m);
      else if (m.type === "link") { fleet.clock(m); fleet.setLink(m.link); }
      else if (m.type === "stats") { fleet.clock(m); onStats(m); }
    };
    source.onerror = () => {
      fleet.setStream(false);
      if (source.readyState !== EventSource.CLOSED || retry) return;
      // Refused: a session that ended sends the page to the login; anything else is tried again.
      fetch("api/config", {cache: "no-store"}).then(r => {
        if (r.status === 401) { window.location.href = "login"; return; }
        retry = setTimeout(open, 5000);
      }, () => { retry = setTimeout(open, 5000); });
    };
  }
  open();
}

// The link's truth in words: what gps-map's link to the host is doing, or that the page has lost
// gps-map itself. Returns {text, cls} (cls: "", "wait" or "bad").
export function linkText(fleet) {
  if (!fleet.streamUp) return {text: "the map's server does not answer: reconnecting", cls: "bad"};
  const l = fleet.link;
  if (!l) return {text: "connecting to the map's server", cls: "wait"};
  const host = l.host ? "host " + l.host : "host";
  const since = s => (typeof s === "number" ? " for " + Math.max(0, Math.round((fleet.serverNow() - s) / 1000)) + " s" : "");
  const why = l.reason ? ": " + l.reason : "";
  const because = l.reason ? " (" + l.reason + ")" : "";
  switch (l.state) {
  case "subscribed":
    return {text: host + ": subscribed to " + (l.devices ?? "?") + " device" + (l.devices === 1 ? "" : "s"), cls: ""};
  case "connecting":
    return {text: host + ": connecting" + (l.attempt > 1 ? " (attempt " + l.attempt + ")" : "") + since(l.since), cls: "wait"};
  case "logged_in":
    return {text: host + ": logged in, subscribing", cls: "wait"};
  case "no_devices":
    return {text: host + ": logged in, no devices to subscribe to", cls: "wait"};
  case "refused":
    return {text: host + ": subscription refused" + why, cls: "bad"};
  case "rejected":
    return {text: host + ": login rejected" + why, cls: "bad"};
  case "cut":
    return {text: host + ": cut" + because, cls: "bad"};
  case "retrying": {
    const left = typeof l.retry_at === "number" ? Math.max(0, Math.ceil((l.retry_at - fleet.serverNow()) / 1000)) : null;
    return {text: host + ": retrying" + (left !== null ? " in " + left + " s" : "") + because, cls: "bad"};
  }
  default:
    return {text: host + ": " + l.state + why, cls: "bad"};
  }
}
