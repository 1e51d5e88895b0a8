#!/usr/bin/env python3
"""Checks FHIR R4 JSON documents against the official FHIR R4 JSON schema.

Usage: validate_fhir.py SCHEMA FILE...

Each FILE is checked against SCHEMA (fhir.schema.json, draft-06) as a whole, and for what the
schema cannot say of FHIR JSON: no empty texts, lists or objects and no nulls anywhere, every
reference of a Bundle resolving to one of its entries' fullUrl, and two invariants of Observation
(obs-6, rng-2). Findings go to standard error, one
per line, naming the file and the JSON path. Exit status: 0 when every file passes, 1 when one
does not, 2 when the check cannot run (no python3-jsonschema, an unreadable file).
"""

import json
import sys

try:
    import jsonschema
except ImportError:
    print("validate_fhir.py: python3-jsonschema is missing (scripts/setup.sh installs it)",
          file=sys.stderr)
    sys.exit(2)


def where(path):
    return "/" + "/".join(str(step) for step in path)


def shape_findings(value, path=()):
    """Empty values and nulls, which FHIR JSON never holds."""
    if value is None:
        yield f"{where(path)}: null"
    elif isinstance(value, str):
        if not value.strip():
            yield f"{where(path)}: empty text"
    elif isinstance(value, list):
        if not value:
            yield f"{where(path)}: empty list"
        for index, item in enumerate(value):
            yield from shape_findings(item, path + (index,))
    elif isinstance(value, dict):
        if not value:
            yield f"{where(path)}: empty object"
        for key, item in value.items():
            yield from shape_findings(item, path + (key,))


def references(value, path=()):
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "reference" and isinstance(item, str):
                yield path + (key,), item
            else:
                yield from references(item, path + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from references(item, path + (index,))


def reference_findings(document):
    if not isinstance(document, dict) or document.get("resourceType") != "Bundle":
        return
    full_urls = {entry.get("fullUrl") for entry in document.get("entry", [])
                 if isinstance(entry, dict)}
    for path, target in references(document):
        if target not in full_urls:
            yield f"{where(path)}: reference {target} names no entry of the bundle"


def invariant_findings(document):
    """R4 invariants of Observation that the schema cannot say: obs-6 (a dataAbsentReason only
    without a value) and rng-2 (a Range's low no higher than its high)."""
    entries = document.get("entry", []) if isinstance(document, dict) else []
    resources = [((), document)] + [(("entry", index, "resource"), entry.get("resource"))
                                    for index, entry in enumerate(entries)
                                    if isinstance(entry, dict)]
    for prefix, resource in resources:
        if not isinstance(resource, dict) or resource.get("resourceType") != "Observation":
            continue
        values = [key for key in resource if key.startswith("value")]
        if "dataAbsentReason" in resource and values:
            yield f"{where(prefix)}: obs-6: dataAbsentReason with {values[0]}"
        value_range = resource.get("valueRange")
        if isinstance(value_range, dict):
            low = value_range.get("low", {}).get("value")
            high = value_range.get("high", {}).get("value")
            if low is not None and high is not None and low > high:
                yield f"{where(prefix + ('valueRange',))}: rng-2: low above high"


def schema_findings(validator, definitions, document):
    """The whole document against the whole schema; when it fails, each resource against its own
    definition of the same schema, whose messages say what is wrong (the whole schema's answer is
    a oneOf over every resource type)."""
    if validator.is_valid(document):
        return []
    resources = [((), document)]
    if isinstance(document, dict) and document.get("resourceType") == "Bundle":
        resources += [(("entry", index, "resource"), entry.get("resource"))
                      for index, entry in enumerate(document.get("entry", []))
                      if isinstance(entry, dict)]
    findings = []
    for prefix, resource in resources:
        kind = resource.get("resourceType") if isinstance(resource, dict) else None
        if kind not in definitions:
            findings.append(f"{where(prefix)}: resourceType {kind!r} is no FHIR R4 resource")
            continue
        own = type(validator)({"$ref": f"#/definitions/{kind}", "definitions": definitions})
        for error in own.iter_errors(resource):
            if prefix == () and kind == "Bundle" and list(error.path)[:1] == ["entry"]:
                continue  # told resource by resource below
            findings.append(f"{where(prefix + tuple(error.path))}: {error.message[:300]}")
    if not findings:
        best = jsonschema.exceptions.best_match(validator.iter_errors(document))
        findings.append(f"{where(best.path)}: {best.message[:300]}")
    return findings


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as handle:
            schema = json.load(handle)
    except (OSError, ValueError) as error:
        print(f"validate_fhir.py: cannot read the schema {argv[1]}: {error}", file=sys.stderr)
        return 2
    validator = jsonschema.Draft6Validator(schema)
    definitions = schema["definitions"]
    failed = 0
    for name in argv[2:]:
        try:
            with open(name, encoding="utf-8") as handle:
                document = json.load(handle)
        except (OSError, ValueError) as error:
            print(f"validate_fhir.py: cannot read {name}: {error}", file=sys.stderr)
            return 2
        findings = schema_findings(validator, definitions, document)
        findings += shape_findings(document)
        findings += reference_findings(document)
        findings += invariant_findings(document)
        if findings:
            failed += 1
            for finding in findings:
                print(f"{name}: {finding}", file=sys.stderr)
    print(f"{len(argv) - 2 - failed} valid, {failed} invalid", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
