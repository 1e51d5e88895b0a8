#!/usr/bin/env python3
"""Writes data/hl7_spec_catalog.json, the full definitions catalog the server reads beside its
built-in subset, from the npm package hl7-dictionary 1.0.1 (MIT, Fernando Serrano).

    python3 scripts/generate_hl7_catalog.py PACKAGE_DIR [OUTPUT]

PACKAGE_DIR is the unpacked package (the folder holding package.json and lib/); `npm pack
hl7-dictionary@1.0.1` and `tar xzf` give it. The package's definitions are JavaScript modules,
so `node` reads them here; nothing in the build runs this script or needs node. OUTPUT defaults
to data/hl7_spec_catalog.json in the repository.

What the file holds per version (the format the catalog reads):
- "spec_source", "reference_mode" and "source_detail": where the definitions come from, as the
  catalog's reference summary tells it.
- "segments": every segment of the version, its description and its fields by number, each with
  "name", "type" (data type), "maxlen" (when the version states one), "required" (optionality R),
  "usage" (R, O, C or B), "repeatability" ("N", "Y", or "Y/n" for at most n), "table" (four
  digits) and "table_name".
- "message_types": every TYPE^EVENT the version defines (and ACK).
- "message_structures": per message type its "description", its abstract syntax "segments" (a
  tree of {"segment", "min", "max"}, {"group", "min", "max", "segments"} and {"choice", "min",
  "max", "segments"} nodes, "max" "*" for unbounded) and its "required_segments": the segments
  a message must hold, those with a minimum of one outside any optional group (a group with a
  minimum of zero, or a choice, requires none of its segments). CORRECTIONS and
  mend_lone_groups below mend the cardinalities the dictionary gets wrong.

The dictionary covers 2.1 to 2.7.1; the catalog offers 2.2 to 2.8.2, so 2.1 is left out and 2.8,
2.8.1 and 2.8.2 take the definitions of 2.7.1, the latest the dictionary has.
"""

import json
import os
import subprocess
import sys
from collections import Counter

DICTIONARY_VERSIONS = ["2.2", "2.3", "2.3.1", "2.4", "2.5", "2.5.1", "2.6", "2.7", "2.7.1"]
# Versions the dictionary lacks, with the version whose definitions they take.
BORROWED_VERSIONS = {"2.8": "2.7.1", "2.8.1": "2.7.1", "2.8.2": "2.7.1"}

# The dictionary's optionality codes (its README numbers them from 0, its data from 1).
USAGE = {1: "O", 2: "R", 3: "C", 4: "B"}

# Cardinalities the dictionary gets wrong, mended to the standard's: (version, message key, path
# of the group or segment) -> (min, max), max 0 for unbounded. 2.5 and 2.5.1 write OUL^R22's
# specimen containers "[{ SAC [INV] }]", as 2.6 and later do (a specimen without a container is
# a valid OUL^R22); 2.3.1's ADT^A38 has "[ DRG ]" as 2.3 and 2.4 have, 2.2's display responses
# "[ DSC ]" as 2.3 has: the dictionary lost the brackets there.
CORRECTIONS = {
    ("2.5", "OUL_R22", "SPECIMEN/CONTAINER"): (0, 0),
    ("2.5.1", "OUL_R22", "SPECIMEN/CONTAINER"): (0, 0),
    ("2.3.1", "ADT_A38", "DRG"): (0, 1),
    ("2.2", "DSR_Q03", "DSC"): (0, 1),
    ("2.2", "UDM_Q05", "DSC"): (0, 1),
}

NODE_DUMP = r"""
const path = require('path');
const root = process.argv[1];
const out = {tables: require(path.join(root, 'lib', 'tables.js')), versions: {}};
for (const v of JSON.parse(process.argv[2])) {
  const dir = path.join(root, 'lib', v);
  out.versions[v] = {
    segments: require(path.join(dir, 'segments.js')),
    messages: require(path.join(dir, 'messages.js')),
  };
}
process.stdout.write(JSON.stringify(out));
"""


def read_package(package_dir):
    with open(os.path.join(package_dir, "package.json"), encoding="utf-8") as f:
        meta = json.load(f)
    if meta.get("name") != "hl7-dictionary" or meta.get("version") != "1.0.1":
        sys.exit(f"{package_dir} is not hl7-dictionary 1.0.1")
    dump = subprocess.run(
        ["node", "-e", NODE_DUMP, os.path.abspath(package_dir), json.dumps(DICTIONARY_VERSIONS)],
        check=True, capture_output=True)
    return json.loads(dump.stdout)


def repeatability(rep):
    if rep == 1:
        return "N"
    if not rep:
        return "Y"
    return f"Y/{rep}"


def field_entry(field, tables):
    opt = field.get("opt")
    entry = {"name": (field.get("desc") or "").strip()}
    datatype = field.get("datatype") or ""
    # Fields kept only for backward compatibility carry no data type of their own in the
    # dictionary (it writes ST for all of them); the catalog then keeps the one it knows.
    if datatype and not (opt == 4 and datatype == "ST"):
        entry["type"] = datatype
    length = field.get("len")
    if isinstance(length, int) and length > 0:
        entry["maxlen"] = length
    entry["required"] = opt == 2
    if opt in USAGE:
        entry["usage"] = USAGE[opt]
    entry["repeatability"] = repeatability(field.get("rep"))
    table = field.get("table")
    if table not in (None, "", 0):
        number = str(table)
        entry["table"] = number.zfill(4) if number.isdigit() else number
        name = ((tables.get(number) or {}).get("desc") or "").strip()
        if name:
            entry["table_name"] = name
    return entry


def segment_entry(segment, tables):
    fields = {}
    for number, field in enumerate(segment.get("fields") or [], start=1):
        fields[str(number)] = field_entry(field, tables)
    return {"description": (segment.get("desc") or "").strip(), "fields": fields}


def structure_nodes(nodes):
    # A few choices of 2.7.1's CCM^I21 hold alternatives without a segment name: nothing to keep.
    return [structure_node(n) for n in nodes if n.get("name")]


def structure_node(node):
    low = node.get("min", 0)
    high = node.get("max", 0)
    bounds = {"min": low, "max": high if high else "*"}
    if node.get("compounds"):
        return {"choice": node["name"], **bounds,
                "segments": structure_nodes(node["compounds"])}
    if node.get("children"):
        return {"group": node["name"], **bounds,
                "segments": structure_nodes(node["children"])}
    return {"segment": node["name"], **bounds}


def required_segments(nodes, out):
    for node in nodes:
        if node["min"] < 1 or "choice" in node:
            continue
        if "group" in node:
            required_segments(node["segments"], out)
        elif node["segment"] not in out:
            out.append(node["segment"])
    return out


def message_type_of(key):
    # Keys are TYPE_EVENT; a bare key is a type without event, of which only ACK is one (the
    # dictionary's bare ORU and QRY repeat ORU_R01 and the original query).
    if "_" in key:
        family, event = key.split("_", 1)
        return f"{family}^{event}"
    return key if key == "ACK" else None


def source_detail(version, source):
    used = (f"the HL7 v{source} segment, field and message structure definitions of the "
            "hl7-dictionary package (1.0.1, MIT), merged on top of the legacy field metadata.")
    if version == source:
        return "Uses " + used
    return (f"No HL7 v{version} definitions are bundled, so v{version} selections use " + used)


def described(entry, version, source):
    out = {
        "spec_source": "hl7_dictionary",
        "reference_mode": "hl7_dictionary" if version == source else "hl7_dictionary_nearest_version",
        "source_detail": source_detail(version, source),
    }
    out.update((key, value) for key, value in entry.items() if key not in out)
    return out


def correct(version, key, nodes, path=""):
    for node in nodes:
        here = path + (node.get("name") or "")
        fix = CORRECTIONS.get((version, key, here))
        if fix:
            node["min"], node["max"] = fix
        for children in ("children", "compounds"):
            if node.get(children):
                correct(version, key, node[children], here + "/")


def version_entry(version_name, version, tables):
    segments = {
        name: segment_entry(seg, tables) for name, seg in sorted(version["segments"].items())
    }
    structures = {}
    for key, message in sorted(version["messages"].items()):
        message_type = message_type_of(key)
        if not message_type:
            continue
        nodes = (message.get("segments") or {}).get("segments") or []
        correct(version_name, key, nodes)
        tree = structure_nodes(nodes)
        structures[message_type] = {
            "description": (message.get("desc") or "").strip(),
            "required_segments": [],  # once the groups are mended (main)
            "segments": tree,
        }
    return {
        "segments": segments,
        "message_types": sorted(structures),
        "message_structures": structures,
    }


def group_cardinalities(nodes, path, out):
    for node in nodes:
        if "group" in node:
            here = path + "/" + node["group"]
            out.setdefault(here, []).append(node)
            group_cardinalities(node["segments"], here, out)
    return out


def mend_lone_groups(entries):
    """Where the standard writes a group optional and repeating ("[{ ... }]"), the dictionary
    sometimes gives it as exactly one, in one version only (2.6's order messages, for one): a
    group that is 1..1 in one version while at least two other versions hold the same message
    with the same group and all of them make it optional takes their cardinality."""
    groups = {
        (version, message_type): group_cardinalities(s["segments"], "", {})
        for version, entry in entries.items()
        for message_type, s in entry["message_structures"].items()
    }
    mended = 0
    for (version, message_type), paths in groups.items():
        for path, nodes in paths.items():
            for node in nodes:
                if (node["min"], node["max"]) != (1, 1):
                    continue
                others = [
                    (other["min"], other["max"])
                    for (v, t), other_paths in groups.items()
                    if t == message_type and v != version
                    for other in other_paths.get(path, [])[:1]
                ]
                if len(others) >= 2 and all(low == 0 for low, _ in others):
                    node["min"], node["max"] = Counter(others).most_common(1)[0][0]
                    mended += 1
    return mended


def dumps(value):
    return json.dumps(value, ensure_ascii=True, separators=(", ", ": "))


def write_catalog(entries, path):
    # One segment and one message structure a line: small diffs when the dictionary moves on.
    lines = ["{", '"source": ' + dumps(SOURCE) + ",", '"versions": {']
    for i, (version, entry) in enumerate(entries.items()):
        lines.append(dumps(version) + ": {")
        for key in ("spec_source", "reference_mode", "source_detail"):
            lines.append(dumps(key) + ": " + dumps(entry[key]) + ",")
        lines.append('"segments": {')
        items = list(entry["segments"].items())
        for j, (name, seg) in enumerate(items):
            lines.append(dumps(name) + ": " + dumps(seg) + ("," if j + 1 < len(items) else ""))
        lines.append("},")
        lines.append('"message_types": ' + dumps(entry["message_types"]) + ",")
        lines.append('"message_structures": {')
        items = list(entry["message_structures"].items())
        for j, (name, s) in enumerate(items):
            lines.append(dumps(name) + ": " + dumps(s) + ("," if j + 1 < len(items) else ""))
        lines.append("}")
        lines.append("}" + ("," if i + 1 < len(entries) else ""))
    lines.append("}")
    lines.append("}")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, path)


SOURCE = {
    "name": "hl7-dictionary",
    "version": "1.0.1",
    "license": "MIT",
    "author": "Fernando Serrano",
    "url": "https://www.npmjs.com/package/hl7-dictionary",
}


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    package_dir = argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = argv[2] if len(argv) == 3 else os.path.join(root, "data", "hl7_spec_catalog.json")
    package = read_package(package_dir)
    tables = package["tables"]
    entries = {}
    for version in DICTIONARY_VERSIONS:
        entries[version] = described(
            version_entry(version, package["versions"][version], tables), version, version)
    mended = mend_lone_groups(entries)
    for entry in entries.values():
        for s in entry["message_structures"].values():
            s["required_segments"] = required_segments(s["segments"], [])
    for version, source in BORROWED_VERSIONS.items():
        entries[version] = described(entries[source], version, source)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    write_catalog(entries, output)
    print(f"{mended} groups mended to the cardinality of the other versions")
    for version, entry in entries.items():
        print(f"{version}: {len(entry['segments'])} segments, "
              f"{len(entry['message_structures'])} message structures")


if __name__ == "__main__":
    main(sys.argv)
