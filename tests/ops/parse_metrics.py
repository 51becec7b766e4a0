#!/usr/bin/python3
"""Parses a Prometheus text exposition with prometheus_client's own parser and prints one line
per sample, "name{label=value,...} value" with labels sorted, then "TYPE name type" per family.
A text the parser refuses ends with status 1 and the parser's error."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(open(sys.argv[1]).read()):
        print(f"TYPE {family.name} {family.type}")
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}} {s.value:g}")
except Exception as e:  # noqa: BLE001 - the parser's refusal is the result
    print(f"parse error: {e}", file=sys.stderr)
    sys.exit(1)
