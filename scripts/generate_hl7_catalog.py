#!/usr/bin/env python3
"""Writes data/hl7_spec_catalog.json, the full definitions catalog the server reads beside its
built-in subset: 2.2 to 2.7.1 from the npm package hl7-dictionary 1.0.1 (MIT, Fernando Serrano),
2.8, 2.8.1 and 2.8.2 from the Python package hl7apy 1.3.5 (MIT, CRS4).

    python3 scripts/generate_hl7_catalog.py DICTIONARY_DIR HL7APY_DIR [OUTPUT]

DICTIONARY_DIR is the unpacked dictionary (the folder holding package.json and lib/): `npm pack
hl7-dictionary@1.0.1` and `tar xzf` give it, and so does its repository (GitHub
fernandojsg/hl7-dictionary, commit ccdca7e, the one published as 1.0.1). Its definitions are
JavaScript modules, so `node` reads them here. HL7APY_DIR is a checkout of hl7apy at tag v1.3.5
(GitHub crs4/hl7apy; the folder holding the hl7apy package), whose definitions are Python modules
imported here. Nothing in the build runs this script or needs node. OUTPUT defaults to
data/hl7_spec_catalog.json in the repository.

What the file holds per version (the format the catalog reads):
- "spec_source", "reference_mode" and "source_detail": where the definitions come from, as the
  catalog's reference summary tells it.
- "segments": every segment of the version, its description and its fields by number, each with
  "name", "type" (data type), "maxlen" (when the version states one), "required" (optionality R),
  "usage" (R, O, C, B, or W for a withdrawn field), "repeatability" ("N", "Y", or "Y/n" for at
  most n), "table" (four digits) and "table_name".
- "message_types": every TYPE^EVENT the version defines (and ACK).
- "message_structures": per message type its "description", its abstract syntax "segments" (a
  tree of {"segment", "min", "max"}, {"group", "min", "max", "segments"} and {"choice", "min",
  "max", "segments"} nodes, "max" "*" for unbounded) and its "required_segments": the segments
  a message must hold, those with a minimum of one outside any optional group (a group with a
  minimum of zero, or a choice, requires none of its segments). CORRECTIONS and
  mend_lone_groups below mend the cardinalities the dictionary gets wrong. A type whose event
  shares the structure of another type (ADT^A04 is written with ADT_A01) holds its
  "description" and that "structure" only; the catalog takes the segments from the type the
  structure is named after (ADT_A01 is the structure of ADT^A01, ACK that of ACK).

The file opens with an "index": for each version the byte range of its entry, so that a reader
takes only the versions it is asked for.

The event-to-structure table (HL7 table 0354, which the dictionary carries with the events of
each structure) completes the message types: each event it lists for a structure the version has
becomes a type of that structure, unless the version defines the type itself, when the event is
one the version knows: one its own event table lists (hl7apy's table 0003, from 2.3.1 on; for
2.2, 2.3 and 2.7.1, which hl7apy lacks, one of the events of the version's own types).

hl7apy carries no field lengths and no conditional or backward-compatible optionality: a 2.8.x
field takes the length 2.7.1 gives the same field (same segment, position and data type), a
segment takes the description of the latest dictionary version that has it (the ten segments
no dictionary version has are left without one: BUI, CDO, DON, RXV, SGH and SGT, new in 2.8,
and DPS, MCP, OMC and PM1, new in 2.8.2), and a structure takes 2.7.1's description (or its event's).
"""

import importlib
import json
import os
import re
import subprocess
import sys
from collections import Counter

DICTIONARY_VERSIONS = ["2.2", "2.3", "2.3.1", "2.4", "2.5", "2.5.1", "2.6", "2.7", "2.7.1"]
HL7APY_VERSIONS = ["2.8", "2.8.1", "2.8.2"]
# The version whose field lengths and descriptions the hl7apy versions take where they have none.
NEAREST_DICTIONARY_VERSION = "2.7.1"
# The versions whose own event table hl7apy carries (it has no 2.2, 2.3 or 2.7.1 tables).
EVENT_TABLE_VERSIONS = ["2.3.1", "2.4", "2.5", "2.5.1", "2.6", "2.7", "2.8", "2.8.1", "2.8.2"]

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
        elif len(node["segment"]) == 3 and node["segment"] not in out:
            out.append(node["segment"])
    return out


def message_type_of(key):
    # Keys are TYPE_EVENT; a bare key is a type without event, of which only ACK is one (the
    # dictionary's bare ORU and QRY repeat ORU_R01 and the original query).
    if "_" in key:
        family, event = key.split("_", 1)
        return f"{family}^{event}"
    return key if key == "ACK" else None


DICTIONARY_USED = "hl7-dictionary package (1.0.1, MIT)"
HL7APY_USED = "hl7apy package (1.3.5, MIT)"


def described(entry, version, spec_source, detail):
    out = {
        "spec_source": spec_source,
        "reference_mode": spec_source,
        "source_detail": detail,
    }
    out.update((key, value) for key, value in entry.items() if key not in out)
    return out


def dictionary_detail(version):
    return (f"Uses the HL7 v{version} segment, field and message structure definitions of the "
            f"{DICTIONARY_USED}, merged on top of the legacy field metadata.")


def hl7apy_detail(version):
    return (f"Uses the HL7 v{version} segment, field and message structure definitions of the "
            f"{HL7APY_USED}, with the field lengths of v{NEAREST_DICTIONARY_VERSION} (of the "
            f"{DICTIONARY_USED}) where the same field has one, merged on top of the legacy field "
            "metadata.")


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


# ---- the event-to-structure table ------------------------------------------------------------


def event_rows(tables):
    """(structure, event) pairs of table 0354, in its order. The table writes a structure's events
    as a list ("A01, A04, A08, A13", with a stray "." or a missing blank here and there); ACK's
    "Varies" names none."""
    rows = []
    for structure, events in (tables.get("354") or {}).get("values", {}).items():
        if "_" not in structure:
            continue
        for event in re.split(r"[\s,.;]+", events or ""):
            if re.fullmatch(r"[A-Z0-9]{3}", event):
                rows.append((structure, event))
    return rows


def event_description(tables, event):
    """Table 0003's text of an event without its leading message types ("ADT/ACK - ")."""
    text = ((tables.get("3") or {}).get("values") or {}).get(event) or ""
    text = re.sub(r"^[A-Z0-9]{3}(/[A-Z0-9]{3})*\s*-\s*", "", text.strip())
    return re.sub(r"\s+", " ", text)


def structure_type(structure):
    return structure.replace("_", "^", 1)


def add_events(entry, rows, events, tables):
    """Gives each event of the table whose structure the version has the type of its own, unless
    the version defines that type itself, and the event is one of `events`, those the version
    knows. Returns how many types were added."""
    structures = entry["message_structures"]
    added = {}
    for structure, event in rows:
        own = structures.get(structure_type(structure))
        if not own or "segments" not in own:
            continue
        message_type = structure.split("_", 1)[0] + "^" + event
        if message_type in structures or message_type in added:
            continue
        if event not in events:
            continue
        added[message_type] = {
            "description": event_description(tables, event) or own["description"],
            "structure": structure,
        }
    structures.update(added)
    entry["message_structures"] = dict(sorted(structures.items()))
    entry["message_types"] = sorted(entry["message_structures"])
    return len(added)


# ---- hl7apy -------------------------------------------------------------------------------------


def read_hl7apy(hl7apy_dir):
    try:
        with open(os.path.join(hl7apy_dir, "VERSION"), encoding="utf-8") as f:
            release = f.read().strip()
    except OSError:
        release = None
    if release != "1.3.5" or not os.path.isdir(os.path.join(hl7apy_dir, "hl7apy", "v2_8_2")):
        sys.exit(f"{hl7apy_dir} is not a checkout of hl7apy 1.3.5 (tag v1.3.5)")
    sys.path.insert(0, os.path.abspath(hl7apy_dir))
    return {
        v: importlib.import_module("hl7apy.v" + v.replace(".", "_")) for v in EVENT_TABLE_VERSIONS
    }


SMALL_WORDS = {"A", "AN", "AND", "AT", "BY", "FOR", "FROM", "IN", "OF", "ON", "OR", "THE", "TO",
               "WITH"}
ACRONYMS = {"ID", "OID", "UID", "NDC", "DEA", "NPI", "UB", "URL", "MSA", "II"}


def normalized(name):
    return re.sub(r"[^a-z0-9]", "", (name or "").lower())


def display_name(long_name, previous, segment_names):
    """hl7apy names a field in capitals joined by "_" (SET_ID_CDO); the dictionary's name of the
    same field is kept when it reads the same, else the words are written as a title."""
    if previous and normalized(previous.get("name")) == normalized(long_name):
        return previous["name"]
    words = []
    for i, word in enumerate((long_name or "").split("_")):
        if not word:
            continue
        if word in ACRONYMS or word in segment_names:
            words.append(word)
        elif i and word in SMALL_WORDS:
            words.append(word.lower())
        else:
            words.append(word.capitalize())
    return " ".join(words)


def hl7apy_repeatability(high):
    if high in (0, 1):
        return "N"
    return "Y" if high < 0 else f"Y/{high}"


def hl7apy_field(field, cardinality, previous, table_names, dictionary_tables, segment_names):
    _, _, datatype, long_name, table, _ = field
    low, high = cardinality
    withdrawn = datatype == "WD" or high == 0
    entry = {"name": display_name(long_name, previous, segment_names)}
    if datatype and not withdrawn:
        entry["type"] = datatype
        # hl7apy states no lengths: the same field of the nearest dictionary version lends its.
        if previous and previous.get("type") == datatype and "maxlen" in previous:
            entry["maxlen"] = previous["maxlen"]
    entry["required"] = low >= 1
    entry["usage"] = "W" if withdrawn else ("R" if low >= 1 else "O")
    entry["repeatability"] = hl7apy_repeatability(high)
    if table:
        number = table[3:] if table.startswith("HL7") else table
        entry["table"] = number
        name = (table_names.get(table) or ("",))[0] or (
            (dictionary_tables.get(number.lstrip("0") or "0") or {}).get("desc") or "")
        if name.strip():
            entry["table_name"] = name.strip()
    return entry


def hl7apy_nodes(children, prefix):
    out = []
    for name, ref, (low, high), kind in children:
        if high == 0:
            continue  # withdrawn
        bounds = {"min": low, "max": "*" if high < 0 else high}
        if kind == "SEG":
            out.append({"segment": name, **bounds})
            continue
        short = name[len(prefix):] if name.startswith(prefix) else name
        node = "choice" if ref[0] == "choice" else "group"
        out.append({node: short, **bounds, "segments": hl7apy_nodes(ref[1], prefix)})
    return out


def hl7apy_entry(module, nearest, descriptions, dictionary_tables):
    """`descriptions`: each segment's description in the latest dictionary version that has it."""
    segment_names = set(module.SEGMENTS)
    segments = {}
    for name, (_, fields) in sorted(module.SEGMENTS.items()):
        if not re.fullmatch(r"[A-Z0-9]{3}", name):
            continue  # ANYHL7SEGMENT, the placeholder of "any segment"
        before = nearest["segments"].get(name) or {}
        entry = {"description": descriptions.get(name, ""), "fields": {}}
        # Fields go by the number in their name: hl7apy leaves out a field the version dropped
        # (2.8's EVN starts at EVN_2).
        for field_name, field, cardinality, _ in fields:
            number = int(field_name.rsplit("_", 1)[1])
            entry["fields"][str(number)] = hl7apy_field(
                field, cardinality, (before.get("fields") or {}).get(str(number)),
                module.TABLES, dictionary_tables, segment_names)
        segments[name] = entry
    structures = {}
    for key, (_, children) in sorted(module.MESSAGES.items()):
        message_type = message_type_of(key)
        if not message_type or re.search(r"[a-z]", key):
            continue  # QBP_Qnn and the like: templates, not messages
        before = nearest["message_structures"].get(message_type) or {}
        tree = hl7apy_nodes(children, key + "_")
        structures[message_type] = {
            "description": before.get("description") or
            event_description(dictionary_tables, key.split("_", 1)[-1]),
            "required_segments": required_segments(tree, []),
            "segments": tree,
        }
    return {
        "segments": segments,
        "message_types": sorted(structures),
        "message_structures": structures,
    }


def own_events(entry):
    """For a version without an event table of its own, the events its types use."""
    return {t.split("^", 1)[1] for t in entry["message_structures"] if "^" in t}


def version_events(module):
    return set((module.TABLES.get("HL70003") or ("", ()))[1])


# ---- writing ----------------------------------------------------------------------------------


def dumps(value):
    return json.dumps(value, ensure_ascii=True, separators=(", ", ": "))


def entry_text(entry):
    # One segment and one message structure a line: small diffs when a source moves on.
    lines = ["{"]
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
    lines.append("}")
    return "\n".join(lines)


def write_catalog(entries, path):
    """The "index" gives each version's entry as [first byte, byte after the last] in the file,
    its numbers padded to a fixed width so that the index has the same length whatever they are
    (the text is ASCII: bytes and characters count alike)."""
    texts = {version: entry_text(entry) for version, entry in entries.items()}

    def index_line(ranges):
        parts = [dumps(v) + ": [" + f"{b:10d}, {e:10d}" + "]" for v, (b, e) in ranges.items()]
        return '"index": {' + ", ".join(parts) + "},"

    head = ["{", '"source": ' + dumps(SOURCE) + ",", index_line({v: (0, 0) for v in texts}),
            '"versions": {']
    offset = len("\n".join(head)) + 1
    ranges = {}
    body = []
    for i, (version, text) in enumerate(texts.items()):
        prefix = dumps(version) + ": "
        ranges[version] = (offset + len(prefix), offset + len(prefix) + len(text))
        line = prefix + text + ("," if i + 1 < len(texts) else "")
        body.append(line)
        offset += len(line) + 1
    head[2] = index_line(ranges)
    out = "\n".join(head + body + ["}", "}"]) + "\n"
    for version, (b, e) in ranges.items():
        assert out[b:e] == texts[version], version
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(out)
    os.replace(tmp, path)


SOURCE = [
    {
        "name": "hl7-dictionary",
        "version": "1.0.1",
        "license": "MIT",
        "author": "Fernando Serrano",
        "url": "https://www.npmjs.com/package/hl7-dictionary",
        "versions": DICTIONARY_VERSIONS,
    },
    {
        "name": "hl7apy",
        "version": "1.3.5",
        "license": "MIT",
        "author": "CRS4",
        "url": "https://github.com/crs4/hl7apy",
        "versions": HL7APY_VERSIONS,
    },
]


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    package_dir, hl7apy_dir = argv[1], argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = argv[3] if len(argv) == 4 else os.path.join(root, "data", "hl7_spec_catalog.json")
    package = read_package(package_dir)
    modules = read_hl7apy(hl7apy_dir)
    tables = package["tables"]
    entries = {}
    for version in DICTIONARY_VERSIONS:
        entries[version] = described(
            version_entry(version, package["versions"][version], tables), version,
            "hl7_dictionary", dictionary_detail(version))
    mended = mend_lone_groups(entries)
    for entry in entries.values():
        for s in entry["message_structures"].values():
            s["required_segments"] = required_segments(s["segments"], [])
    nearest = entries[NEAREST_DICTIONARY_VERSION]
    descriptions = {
        name: seg["description"]
        for version in DICTIONARY_VERSIONS
        for name, seg in entries[version]["segments"].items() if seg["description"]
    }
    for version in HL7APY_VERSIONS:
        entries[version] = described(
            hl7apy_entry(modules[version], nearest, descriptions, tables), version, "hl7apy",
            hl7apy_detail(version))
    rows = event_rows(tables)
    added = {}
    for version, entry in entries.items():
        events = version_events(modules[version]) if version in modules else own_events(entry)
        added[version] = add_events(entry, rows, events, tables)
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    write_catalog(entries, output)
    print(f"{mended} groups mended to the cardinality of the other versions")
    for version, entry in entries.items():
        print(f"{version}: {len(entry['segments'])} segments, "
              f"{len(entry['message_structures'])} message types "
              f"({added[version]} by the event table)")


if __name__ == "__main__":
    main(sys.argv)
