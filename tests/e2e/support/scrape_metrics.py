#!/usr/bin/python3
"""Scrapes a Prometheus endpoint and parses it with prometheus_client's own parser of the text
format (Debian's python3-prometheus-client, hence /usr/bin/python3); prints one JSON object:
{"families": {name: type}, "help": {name: text}, "samples": {"name{k=v,...}": value}} (labels
sorted by name). Exits 1 when the text does not parse."""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
        content_type = r.headers.get("Content-Type", "")
        text = r.read().decode("utf-8")
    families, helps, samples = {}, {}, {}
    for family in text_string_to_metric_families(text):
        families[family.name] = family.type
        helps[family.name] = family.documentation
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            key = f"{s.name}{{{labels}}}" if labels else s.name
            if key in samples:
                raise SystemExit(f"sample {key} twice")
            samples[key] = s.value
    print(json.dumps({"content_type": content_type, "families": families, "help": helps,
                      "samples": samples}))


if __name__ == "__main__":
    main()
