#!/usr/bin/env python3
"""Writes src/hl7/fhir/fhir_vocabulary_data.cpp, the code maps the FHIR converter reads in both
directions, from HL7's v2-to-FHIR Implementation Guide (GitHub HL7/v2-to-fhir, Apache-2.0) and
the code systems of HL7 Terminology (GitHub HL7/UTG, CC0).

    python3 scripts/generate_fhir_vocabulary.py IG_DIR UTG_DIR [OUTPUT]

IG_DIR is a checkout of HL7/v2-to-fhir at commit IG_COMMIT (the folder holding mappings/);
UTG_DIR a checkout of HL7/UTG at commit UTG_COMMIT (the folder holding input/sourceOfTruth/).
A checkout at another commit is refused, so that the file always says what it was made from;
a folder that is no git checkout (an unpacked archive of the commit) is taken as it is. Nothing
in the build runs this script. OUTPUT defaults to src/hl7/fhir/fhir_vocabulary_data.cpp.

What the file holds:
- One table per concept: a v2 table's codes with the FHIR code, display and system the IG's
  concept map (mappings/codesystems/) gives them, in the map's order; a code the map gives no
  FHIR code keeps an empty one. The field that uses each map is read from the IG's segment and
  data type maps (mappings/segments/, mappings/datatypes/): the script stops when that row no
  longer names the map (a later IG commit that moved a map is seen here, not in a message).
  CHOICES below are the few codes where the converter keeps an answer of its own over the
  map's, each with its reason, marked in the table.
- The v2 tables HL7 Terminology publishes as code systems (a v2-nnnn system URI names only one
  of them), and the codes of the published tables the converter writes codes of (trigger events,
  message types, identifier types).
"""

import csv
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

IG_COMMIT = "8c9b414be1729c98988b17e7fa86221fc8018c73"
UTG_COMMIT = "a19c263616d7b759fe91ceaa0faf4c5b5a5b614b"

SEGMENT = "mappings/segments/HL7 Segment - FHIR R4_ {} - {}.csv"
DATATYPE = "mappings/datatypes/HL7 Data Type - FHIR R4_ {} - Sheet1.csv"
# The concepts the converter maps: (name in the generated source, IG concept map, v2 table, the
# IG rows that name the map as (mapping file, field, FHIR attribute)).
CONCEPTS = [
    ("kAdministrativeSex", "AdministrativeSex", "HL70001",
     [(SEGMENT.format("PID[Patient]", "PID"), "PID-8", "gender")]),
    ("kPatientClassEncounterClass", "PatientClass[EncounterClass]", "HL70004",
     [(SEGMENT.format("PV1[Encounter]", "PV1"), "PV1-2", "class")]),
    ("kPatientClassEncounterStatus", "PatientClass[EncounterStatus]", "HL70004",
     [(SEGMENT.format("PV1[Encounter]", "PV1"), "PV1-2", "status")]),
    ("kObservationResultStatus", "ObservationResultStatusCodesInterpretation", "HL70085",
     [(SEGMENT.format("OBX[Observation]", "OBX"), "OBX-11", "status")]),
    ("kRelationship", "Relationship", "HL70063",
     [(SEGMENT.format("NK1[RelatedPerson]", "Sheet1"), "NK1-3", "relationship[1]")]),
    ("kAddressUse", "AddressType[Use]", "HL70190",
     [(DATATYPE.format("XAD[Address]"), "XAD.7", "use")]),
    ("kAddressType", "AddressType[Type]", "HL70190",
     [(DATATYPE.format("XAD[Address]"), "XAD.7", "type")]),
    ("kTelecomUse", "TelecommunicationUseCode", "HL70201",
     [(DATATYPE.format("XTN[ContactPoint]"), "XTN.2", "use")]),
    ("kTelecomEquipment", "TelecommunicationEquipmentType", "HL70202",
     [(DATATYPE.format("XTN[ContactPoint]"), "XTN.3", "system")]),
]

# The converter's own answers over the IG's maps: {map: {v2 code: (FHIR code, FHIR system,
# reason)}}. Each keeps the answer the converter gave before its maps were generated, where
# R4's value set has a code that says what the v2 code says and the map gives none, or (table
# 0001's N) where the converter's published answer differs.
CHOICES = {
    "AdministrativeSex": {
        "N": ("unknown", "http://hl7.org/fhir/administrative-gender",
              "not applicable says no sex, not another one"),
    },
    "ObservationResultStatusCodesInterpretation": {
        "I": ("registered", "http://hl7.org/fhir/observation-status",
              "specimen in lab, results pending: registered, no result yet"),
        "R": ("registered", "http://hl7.org/fhir/observation-status",
              "results entered, not verified: no result released yet"),
        "S": ("preliminary", "http://hl7.org/fhir/observation-status",
              "partial results: R4's Observation has no partial"),
    },
}

# Where several v2 codes map to one FHIR code, the reverse writes the first of them in the
# map's order, or the one named here: {map: {FHIR code: v2 code}}.
WRITTEN_BACK = {
    # D deletes the result, W posts it as wrong: a result entered in error is the latter.
    "ObservationResultStatusCodesInterpretation": {"entered-in-error": "W"},
}

# The published tables whose codes the converter checks before it writes one under the
# table's system URI.
TABLES_WITH_CODES = [("kTriggerEventCodes", "0003"), ("kMessageTypeCodes", "0076"),
                     ("kIdentifierTypeCodes", "0203")]

FHIR = "{http://hl7.org/fhir}"


def check_commit(folder, commit):
    if not os.path.exists(os.path.join(folder, ".git")):
        return
    head = subprocess.run(["git", "-C", folder, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    if head != commit:
        sys.exit(f"{folder} is at {head}, not at {commit}")


def read_csv(path):
    with open(path, encoding="utf-8-sig", newline="") as f:
        return [[cell.strip() for cell in row] + [""] * 20 for row in csv.reader(f)]


def concept_map(ig_dir, name):
    """The rows of one IG concept map as (v2 code, FHIR code, display, system): column 0 holds
    the v2 code, 6 the FHIR code, 7 or 8 its display, 9 its system."""
    rows = read_csv(os.path.join(ig_dir, "mappings/codesystems",
                                 f"HL7 Concept Map_ {name} - Sheet1.csv"))
    out = []
    for row in rows[2:]:
        v2, code, display, system = row[0], row[6], row[8] or row[7], row[9]
        if not v2:
            continue  # a FHIR code no v2 code maps to
        if bool(code) != bool(system):
            sys.exit(f"{name}: row {v2} has a code without a system or a system without a code")
        out.append((v2, code, display, system))
    return out


def check_field(ig_dir, path, field, attribute, name):
    """The condition of the IG row that maps a field to an attribute by the map `name`."""
    for row in read_csv(os.path.join(ig_dir, path)):
        if row[1] == field and row[9] == attribute:
            if row[15] != name:
                sys.exit(f"{path}: {field} {attribute} names map '{row[15]}', not '{name}'")
            return row[6]
    sys.exit(f"{path}: no row maps {field} to {attribute}")


def published_tables(utg_dir):
    folder = os.path.join(utg_dir, "input/sourceOfTruth/v2/codeSystems")
    tables = sorted(m.group(1) for f in os.listdir(folder)
                    if (m := re.fullmatch(r"cs-v2-(\d{4})\.xml", f)))
    if len(tables) < 300:
        sys.exit(f"{folder}: only {len(tables)} tables; is this HL7 Terminology?")
    return tables


def table_codes(utg_dir, table):
    root = ET.parse(os.path.join(utg_dir, "input/sourceOfTruth/v2/codeSystems",
                                 f"cs-v2-{table}.xml")).getroot()
    codes = set()

    def walk(node):
        for concept in node.findall(FHIR + "concept"):
            codes.add(concept.find(FHIR + "code").get("value"))
            walk(concept)

    walk(root)
    return sorted(codes)


def literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def string_list(values, indent="    "):
    lines, line = [], indent
    for value in values:
        piece = literal(value) + ","
        if len(line) + len(piece) > 99:
            lines.append(line.rstrip())
            line = indent
        line += piece + " "
    lines.append(line.rstrip())
    return "\n".join(lines)


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    ig_dir, utg_dir = argv[1], argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = argv[3] if len(argv) == 4 else os.path.join(root,
                                                        "src/hl7/fhir/fhir_vocabulary_data.cpp")
    check_commit(ig_dir, IG_COMMIT)
    check_commit(utg_dir, UTG_COMMIT)

    out = [
        "// Generated by scripts/generate_fhir_vocabulary.py from HL7's v2-to-FHIR maps",
        f"// (github.com/HL7/v2-to-fhir, Apache-2.0) at commit {IG_COMMIT[:12]} and from HL7",
        f"// Terminology (github.com/HL7/UTG, CC0) at commit {UTG_COMMIT[:12]}. Do not edit it:",
        "// change the script and run it again.",
        "// clang-format off",
        '#include "hl7/fhir/fhir_vocabulary_data.h"',
        "",
        "namespace tavrin::hl7::fhir::vocabulary {",
        "",
        "namespace {",
        "",
    ]
    for table, name, v2_table, fields in CONCEPTS:
        notes = []
        for path, field, attribute in fields:
            condition = check_field(ig_dir, path, field, attribute, name)
            notes.append(f"{field} to {attribute}" + (f" {condition}" if condition else ""))
        choices = dict(CHOICES.get(name, {}))
        rows = []
        for v2, code, display, system in concept_map(ig_dir, name):
            mark = ""
            if v2 in choices:
                code, system, reason = choices.pop(v2)
                display, mark = "", f"  // local: {reason}"
            rows.append((v2, code, display, system, mark))
        if choices:
            sys.exit(f"{name}: the choices for {sorted(choices)} name no code of the map")
        named = dict(WRITTEN_BACK.get(name, {}))
        back = {}
        for v2, code, _, system, _ in rows:
            if code and (system, code) not in back:
                back[(system, code)] = v2
        for (system, code) in back:
            if code in named:
                back[(system, code)] = named.pop(code)
        if named:
            sys.exit(f"{name}: the written-back codes for {sorted(named)} name no FHIR code")
        out.append(f"// {name} ({v2_table}): {'; '.join(notes)}.")
        out.append(f"constexpr ConceptRow {table}Rows[] = {{")
        for v2, code, display, system, mark in rows:
            written = bool(code) and back[(system, code)] == v2
            out.append(f"    {{{literal(v2)}, {literal(code)}, {literal(display)}, "
                       f"{literal(system)}, {'true' if written else 'false'}}},{mark}")
        out.append("};")
        out.append("")
    for table, number in TABLES_WITH_CODES:
        out.append(f"// The codes of HL7 Terminology's v2-{number}.")
        out.append(f"constexpr std::string_view {table}List[] = {{")
        out.append(string_list(table_codes(utg_dir, number)))
        out.append("};")
        out.append("")
    out.append("// The v2 tables HL7 Terminology publishes as code systems (v2-nnnn).")
    out.append("constexpr std::string_view kPublishedTablesList[] = {")
    out.append(string_list(published_tables(utg_dir)))
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    for table, name, v2_table, _ in CONCEPTS:
        out.append(f"const ConceptMap {table}{{{literal(name)}, {literal(v2_table)}, {table}Rows}};")
    for table, _ in TABLES_WITH_CODES:
        out.append(f"const std::span<const std::string_view> {table}{{{table}List}};")
    out.append("const std::span<const std::string_view> kPublishedTables{kPublishedTablesList};")
    out.append("")
    out.append("}  // namespace tavrin::hl7::fhir::vocabulary")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    print(f"wrote {output}")


if __name__ == "__main__":
    main(sys.argv)
