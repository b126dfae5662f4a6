"""What the API server refuses and the published schema lets pass: a
container's restartPolicy (a free string in the schema; Always on init
containers only, without the alpha ContainerRestartRules gate), a
workload's pod restartPolicy, and volume file modes outside 0 to 0777.
Also a mode written with a leading zero and a digit 8 or 9: YAML 1.1 has
no such octal number and Kubernetes reads 0999 as decimal 999, which is
never what was meant."""

import re

import yaml

from pods import RESTART_POLICIES, container_name, containers_of

MODE_KEYS = ("defaultMode", "mode")


def modes_in(value, path, found):
    """Every number at a defaultMode or mode key inside value, as (path, mode)."""
    if isinstance(value, list):
        for i, item in enumerate(value):
            modes_in(item, f"{path}[{i}]", found)
    elif isinstance(value, dict):
        for key, item in value.items():
            at = key if path == "" else f"{path}.{key}"
            if key in MODE_KEYS and isinstance(item, (int, float)) and not isinstance(item, bool):
                found.append((at, item))
            else:
                modes_in(item, at, found)
    return found


def api_rule_problems(kind, pod_spec):
    problems = []
    allowed = RESTART_POLICIES.get(kind)
    policy = pod_spec.get("restartPolicy")
    if allowed is not None and policy is not None and policy not in allowed:
        problems.append(f"restartPolicy {policy}: a {kind}'s pods take only {' or '.join(allowed)}")
    for entry in containers_of(pod_spec):
        policy = entry[1].get("restartPolicy")
        if policy is None:
            continue
        if entry[0] != "initContainers":
            problems.append(f"{container_name(entry)}: restartPolicy may be set on init containers only")
        elif policy != "Always":
            problems.append(
                f"{container_name(entry)}: restartPolicy {policy}: an init container takes only Always (a sidecar)"
            )
    for volume in pod_spec.get("volumes", []):
        for path, mode in modes_in(volume, "", []):
            if not isinstance(mode, int) or not 0 <= mode <= 0o777:
                problems.append(
                    f"volume {volume['name']}: {path} {mode} is not a file mode from 0 to 0777 (511 in decimal)"
                )
    return problems


def mode_source_problems(node):
    """The YAML text of every defaultMode or mode that looks octal and is
    not: a leading 0 followed by digits among which an 8 or a 9."""
    problems = []
    stack = [node]
    while stack:
        node = stack.pop()
        if isinstance(node, yaml.SequenceNode):
            stack.extend(reversed(node.value))
        elif isinstance(node, yaml.MappingNode):
            for key, value in node.value:
                if (
                    isinstance(key, yaml.ScalarNode)
                    and key.value in MODE_KEYS
                    and isinstance(value, yaml.ScalarNode)
                    and re.fullmatch(r"[-+]?0[0-9_]*[89][0-9_]*", value.value)
                ):
                    line = value.start_mark.line + 1
                    problems.append(f"line {line}: {key.value}: {value.value} is not an octal number")
            stack.extend(value for _, value in reversed(node.value))
    return problems
