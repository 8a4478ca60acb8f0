#!/usr/bin/env python3
"""sbom_check.py spdx|cyclonedx FILE: checks a bill of materials against the
rules of its format, for the fields these documents use: the required
fields, enumerations and patterns of the SPDX 2.3 and CycloneDX 1.5 JSON
schemas (JSON Schema, through python3-jsonschema), and what a schema cannot
say: identifiers unique, every reference defined, the SPDX package
verification code right. Exit 0 when it holds, 1 with the faults when not.
The published schema files are not in Debian; the rules here are the
formats' own, for what these documents hold."""
import hashlib
import json
import sys

import jsonschema

HEX = "^[0-9a-f]+$"
ISO_UTC = r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$"

SPDX_CHECKSUM = {
    "type": "object",
    "required": ["algorithm", "checksumValue"],
    "additionalProperties": False,
    "properties": {
        "algorithm": {"enum": ["SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "SHA3-256",
                               "SHA3-384", "SHA3-512", "BLAKE2b-256", "BLAKE2b-384",
                               "BLAKE2b-512", "BLAKE3", "MD2", "MD4", "MD5", "MD6", "ADLER32"]},
        "checksumValue": {"type": "string", "pattern": HEX},
    },
}
SPDX_ID = {"type": "string", "pattern": "^SPDXRef-[A-Za-z0-9.-]+$"}
SPDX_PACKAGE = {
    "type": "object",
    "required": ["SPDXID", "name", "downloadLocation"],
    "properties": {
        "SPDXID": SPDX_ID,
        "name": {"type": "string", "minLength": 1},
        "versionInfo": {"type": "string"},
        "downloadLocation": {"type": "string"},
        "filesAnalyzed": {"type": "boolean"},
        "packageVerificationCode": {
            "type": "object", "required": ["packageVerificationCodeValue"],
            "properties": {"packageVerificationCodeValue": {"type": "string",
                                                            "pattern": "^[0-9a-f]{40}$"}}},
        "checksums": {"type": "array", "items": SPDX_CHECKSUM},
        "externalRefs": {"type": "array", "items": {
            "type": "object",
            "required": ["referenceCategory", "referenceType", "referenceLocator"],
            "properties": {"referenceCategory": {"enum": ["OTHER", "PERSISTENT-ID", "SECURITY",
                                                          "PACKAGE-MANAGER"]}}}},
        "primaryPackagePurpose": {"enum": ["APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER",
                                           "OPERATING-SYSTEM", "DEVICE", "FIRMWARE", "SOURCE",
                                           "ARCHIVE", "FILE", "INSTALL", "OTHER"]},
    },
    # A package whose files were analyzed carries their verification code.
    "if": {"properties": {"filesAnalyzed": {"const": True}}, "required": ["filesAnalyzed"]},
    "then": {"required": ["packageVerificationCode"]},
}
SPDX_FILE = {
    "type": "object",
    "required": ["SPDXID", "fileName", "checksums"],
    "properties": {
        "SPDXID": SPDX_ID,
        "fileName": {"type": "string", "pattern": "^\\./"},
        # A file's checksums hold its SHA-1.
        "checksums": {"type": "array", "items": SPDX_CHECKSUM,
                      "contains": {"properties": {"algorithm": {"const": "SHA1"}}}},
    },
}
SPDX = {
    "type": "object",
    "required": ["spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace",
                 "creationInfo"],
    "properties": {
        "spdxVersion": {"const": "SPDX-2.3"},
        "dataLicense": {"const": "CC0-1.0"},
        "SPDXID": {"const": "SPDXRef-DOCUMENT"},
        "name": {"type": "string"},
        "documentNamespace": {"type": "string", "pattern": "^[a-z][a-z0-9+.-]*:[^#]+$"},
        "creationInfo": {
            "type": "object", "required": ["created", "creators"],
            "properties": {
                "created": {"type": "string", "pattern": ISO_UTC},
                "creators": {"type": "array", "minItems": 1, "items": {
                    "type": "string", "pattern": "^(Tool|Organization|Person): .+"}}}},
        "documentDescribes": {"type": "array", "items": SPDX_ID},
        "packages": {"type": "array", "items": SPDX_PACKAGE},
        "files": {"type": "array", "items": SPDX_FILE},
        "relationships": {"type": "array", "items": {
            "type": "object",
            "required": ["spdxElementId", "relationshipType", "relatedSpdxElement"],
            "properties": {"relationshipType": {"enum": [
                "DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON",
                "DEPENDENCY_OF", "STATIC_LINK", "DYNAMIC_LINK", "GENERATED_FROM", "GENERATES",
                "PACKAGE_OF", "OTHER"]}}}},
    },
}

HASH_LENGTHS = {"SHA-1": 40, "SHA-256": 64, "SHA-384": 96, "SHA-512": 128, "MD5": 32}
CDX_COMPONENT = {
    "type": "object",
    "required": ["type", "name"],
    "properties": {
        "type": {"enum": ["application", "framework", "library", "container", "platform",
                          "operating-system", "device", "device-driver", "firmware", "file",
                          "machine-learning-model", "data"]},
        "name": {"type": "string", "minLength": 1},
        "bom-ref": {"type": "string", "minLength": 1},
        "version": {"type": "string"},
        "purl": {"type": "string", "pattern": "^pkg:[a-z]+/"},
        "hashes": {"type": "array", "items": {
            "type": "object", "required": ["alg", "content"], "additionalProperties": False,
            "properties": {"alg": {"enum": sorted(HASH_LENGTHS)},
                           "content": {"type": "string", "pattern": HEX}}}},
        "properties": {"type": "array", "items": {
            "type": "object", "required": ["name"],
            "properties": {"name": {"type": "string"}, "value": {"type": "string"}}}},
    },
}
CYCLONEDX = {
    "type": "object",
    "required": ["bomFormat", "specVersion"],
    "properties": {
        "bomFormat": {"const": "CycloneDX"},
        "specVersion": {"const": "1.5"},
        "serialNumber": {"type": "string", "pattern":
                         "^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                         "[0-9a-f]{12}$"},
        "version": {"type": "integer", "minimum": 1},
        "metadata": {"type": "object", "properties": {
            "timestamp": {"type": "string", "pattern": ISO_UTC},
            "tools": {"type": "object", "properties": {
                "components": {"type": "array", "items": CDX_COMPONENT}}},
            "component": CDX_COMPONENT}},
        "components": {"type": "array", "items": CDX_COMPONENT},
        "dependencies": {"type": "array", "items": {
            "type": "object", "required": ["ref"],
            "properties": {"ref": {"type": "string"},
                           "dependsOn": {"type": "array", "uniqueItems": True,
                                         "items": {"type": "string"}}}}},
    },
}


def spdx_faults(doc):
    faults = []
    ids = [p["SPDXID"] for p in doc.get("packages", [])] + \
          [f["SPDXID"] for f in doc.get("files", [])]
    if len(ids) != len(set(ids)):
        faults.append("an SPDXID is used twice")
    known = set(ids) | {"SPDXRef-DOCUMENT"}
    for rel in doc.get("relationships", []):
        for key in ("spdxElementId", "relatedSpdxElement"):
            if rel[key] not in known:
                faults.append(f"relationship names {rel[key]}, which the document lacks")
    for described in doc.get("documentDescribes", []):
        if described not in known:
            faults.append(f"documentDescribes names {described}, which the document lacks")
    sha1s = sorted(c["checksumValue"] for f in doc.get("files", []) for c in f["checksums"]
                   if c["algorithm"] == "SHA1")
    code = hashlib.sha1("".join(sha1s).encode()).hexdigest()
    for package in doc.get("packages", []):
        given = package.get("packageVerificationCode", {}).get("packageVerificationCodeValue")
        if given is not None and given != code:
            faults.append(f"{package['SPDXID']}'s verification code is not its files'")
    return faults


def cyclonedx_faults(doc):
    faults = []
    components = doc.get("components", [])
    refs = [c["bom-ref"] for c in components if "bom-ref" in c]
    top = doc.get("metadata", {}).get("component", {}).get("bom-ref")
    if top:
        refs.append(top)
    if len(refs) != len(set(refs)):
        faults.append("a bom-ref is used twice")
    for component in components + [doc.get("metadata", {}).get("component", {})]:
        for h in component.get("hashes", []):
            if len(h["content"]) != HASH_LENGTHS[h["alg"]]:
                faults.append(f"{component.get('bom-ref')}: a {h['alg']} of the wrong length")
    for dep in doc.get("dependencies", []):
        for ref in [dep["ref"]] + dep.get("dependsOn", []):
            if ref not in refs:
                faults.append(f"dependency names {ref}, which the document lacks")
    return faults


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    schema, extra = (SPDX, spdx_faults) if kind == "spdx" else (CYCLONEDX, cyclonedx_faults)
    validator = jsonschema.Draft7Validator(schema)
    faults = [f"{'/'.join(map(str, e.path))}: {e.message}" for e in validator.iter_errors(doc)]
    faults += extra(doc)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
