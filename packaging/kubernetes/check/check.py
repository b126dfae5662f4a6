#!/usr/bin/python3
"""Checks Kubernetes YAML files against the Kubernetes API schema, offline:
each document must be a known kind that passes the schema kept beside this
file (schema/kubernetes.schema.json: types, required fields, enumerations,
formats such as quantities), which names every field of every object, so
that a misspelt or unknown field is refused too. Beyond the schema, each
pod (a Pod's, or a workload's template) must pass what the API server
checks and the schema does not (api_rules.py), the "restricted" Pod
Security Standard (restricted.py), and, where a container sets
tokenkeeper's OUT, the sidecar's rules (sidecar.py). A file that holds no
document is refused too: a manifest cut to nothing would otherwise pass.
Every refusal is the check's own sentence.

Usage: check.py FILE.yaml...   Exit status 0 when all pass, 1 if any
fails (each failure is printed), 2 on bad usage."""

import json
import math
import os
import re
import sys

import jsonschema
import yaml

sys.dont_write_bytecode = True  # nothing written beside the sources
from api_rules import api_rule_problems, mode_source_problems
from pods import pod_of
from restricted import restricted_problems
from sidecar import sidecar_problems

HERE = os.path.dirname(os.path.abspath(__file__))


class Loader(yaml.SafeLoader):
    """YAML 1.1 as Kubernetes reads it: 0440 is octal, and a number with a
    leading zero that is no octal number (0999) is decimal; timestamps stay
    strings; a key given twice is refused."""

    def construct_yaml_int(self, node):
        text = self.construct_scalar(node).replace("_", "")
        if re.fullmatch(r"[-+]?0[0-9]+", text) and not re.fullmatch(r"[-+]?0[0-7]+", text):
            return int(text, 10)
        return super().construct_yaml_int(node)

    def construct_mapping(self, node, deep=False):
        seen = set()
        for key_node, _ in node.value:
            key = self.construct_object(key_node, deep=True)
            if key in seen:
                raise yaml.constructor.ConstructorError(
                    None, None, f"the key {key} is given twice", key_node.start_mark
                )
            seen.add(key)
        return super().construct_mapping(node, deep)


Loader.add_constructor("tag:yaml.org,2002:int", Loader.construct_yaml_int)
Loader.add_constructor("tag:yaml.org,2002:map", lambda loader, node: loader.construct_mapping(node, deep=True))
Loader.yaml_implicit_resolvers = {
    first: [(tag, regexp) for tag, regexp in resolvers if tag != "tag:yaml.org,2002:timestamp"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}
Loader.add_implicit_resolver("tag:yaml.org,2002:int", re.compile(r"^[-+]?0[0-9_]+$"), list("-+0"))


def yaml_problem(error):
    """A parser's complaint on one line."""
    mark = getattr(error, "problem_mark", None) or getattr(error, "context_mark", None)
    problem = getattr(error, "problem", None) or str(error)
    where = f"line {mark.line + 1}: " if mark is not None else ""
    return where + " ".join(problem.split())


def without_nulls(value):
    """The API takes a null field as an absent one (kubectl writes
    creationTimestamp: null)."""
    if isinstance(value, dict):
        return {str(k): without_nulls(v) for k, v in value.items() if v is not None}
    if isinstance(value, list):
        return [without_nulls(v) for v in value]
    return value


def field_path(path):
    """["spec", "containers", 0] -> "spec.containers[0]"."""
    text = ""
    for part in path:
        text += f"[{part}]" if isinstance(part, int) else (f".{part}" if text else str(part))
    return text


def distance(a, b, most):
    """Levenshtein's, a change of case alone costing 0.1; None past most."""
    previous = [float(i) for i in range(len(b) + 1)]
    for i, ca in enumerate(a, 1):
        current = [float(i)]
        for j, cb in enumerate(b, 1):
            change = 0 if ca == cb else (0.1 if ca.lower() == cb.lower() else 1)
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change))
        previous = current
    return previous[-1] if previous[-1] <= most else None


def meant(name, fields):
    """The field that name is likely a misspelling of, if one is close."""
    best, best_distance = None, math.floor(len(name) * 0.4) + 1
    for field in fields:
        if abs(len(field) - len(name)) > max(2, math.floor(len(name) * 0.34)):
            continue
        found = distance(name, field, best_distance - 0.1)
        if found is not None:
            best, best_distance = field, found
    return best


def message(error):
    """A schema error as the Kubernetes API's validators word it."""
    at = "data" + "".join(f"/{part}" for part in error.absolute_path)
    keyword, schema = error.validator, error.schema
    if keyword in ("pattern", "minimum", "maximum") and "format" in schema:
        return [f'{at} must match format "{schema["format"]}"']
    if keyword == "oneOf":
        inner = [m for e in error.context for m in message(e)]
        return [*inner, f'{at} must match exactly one schema in "oneOf"']
    words = {
        "type": f"must be {error.validator_value}",
        "enum": "must be equal to one of the allowed values",
        "required": f"must have required property '{error.message.split(chr(39))[1]}'",
        "minimum": f"must be >= {error.validator_value}",
        "maximum": f"must be <= {error.validator_value}",
        "pattern": f'must match pattern "{error.validator_value}"',
    }
    return [f"{at} {words.get(keyword, error.message)}"]


def unknown_fields(error):
    """An unknown field's refusals: where, which, whose, and what was meant."""
    owner = field_path(error.absolute_path) or "the document"
    fields = error.schema.get("properties", {})
    lines = []
    for name in (key for key in error.instance if key not in fields):
        guess = meant(name, fields)
        hint = "" if guess is None else f" (did you mean {guess}?)"
        lines.append(f"{owner}: {name} is not a field of {error.schema['title']} in the Kubernetes API{hint}")
    return lines


def main(files):
    with open(os.path.join(HERE, "schema", "kubernetes.schema.json"), encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validators = {
        kind: jsonschema.Draft7Validator({"definitions": schema["definitions"], **ref})
        for kind, ref in schema["kinds"].items()
    }
    failures = []
    passed = 0
    for file in files:
        try:
            with open(file, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as error:
            failures.append(f"{file}: cannot be read: {error}")
            continue
        loader = Loader(text)
        documents = 0
        index = 0
        try:
            while True:
                where = f"{file}#{index}"
                if not loader.check_node():
                    break
                index += 1
                node = loader.get_node()
                data = loader.construct_document(node)
                if data is None:
                    continue  # an empty document
                documents += 1
                problems = mode_source_problems(node)
                api_version = data.get("apiVersion") if isinstance(data, dict) else None
                kind = data.get("kind") if isinstance(data, dict) else None
                if (
                    not isinstance(api_version, str)
                    or not isinstance(kind, str)
                    or not re.fullmatch("[A-Za-z]+", kind)
                    or not re.fullmatch(r"([a-z0-9.-]+/)?v[0-9a-z]+", api_version)
                ):
                    failures.append(f"{where}: no apiVersion/kind")
                    continue
                validator = validators.get(f"{api_version} {kind}")
                if validator is None:
                    failures.append(f"{where}: unknown kind {kind} in {api_version}")
                    continue
                data = without_nulls(data)
                errors = sorted(validator.iter_errors(data), key=lambda e: list(map(str, e.absolute_path)))
                unknown = [line for e in errors if e.validator == "additionalProperties" for line in unknown_fields(e)]
                typed = [line for e in errors if e.validator != "additionalProperties" for line in message(e)]
                if typed:
                    failures.append(f"{where}: {', '.join(typed)}")
                    failures.extend(f"{where}: {p}" for p in problems + unknown)
                    continue
                pod = pod_of(data)
                if pod is not None:
                    pod_where, pod_spec, metadata = pod
                    rules = [
                        *api_rule_problems(kind, pod_spec),
                        *restricted_problems(pod_spec, metadata),
                        *sidecar_problems(pod_spec),
                    ]
                    problems.extend(f"{pod_where}: {p}" for p in rules)
                failures.extend(f"{where}: {p}" for p in problems + unknown)
                passed += 1
        except yaml.YAMLError as error:
            failures.append(f"{where}: {yaml_problem(error)}")
        finally:
            loader.dispose()
        if documents == 0:
            failures.append(f"{file}: holds no Kubernetes document")

    for failure in failures:
        print(f"k8s-check: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"k8s-check: {passed} documents in {len(files)} files match the Kubernetes API and the restricted profile")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: check.py FILE.yaml...", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
