// What the API server refuses and the published schema lets pass: a
// container's restartPolicy (a free string in the schema; Always on init
// containers only, without the alpha ContainerRestartRules gate), a workload's
// pod restartPolicy, and volume file modes outside 0 to 0777. Also a mode
// written with a leading zero and a digit 8 or 9: YAML 1.1 has no such
// octal number and reads 0999 as decimal 999, which is never what was
// meant.
import { isScalar, visit } from "yaml";
import { containerName, containersOf, restartPolicies } from "./pods.mjs";

const modeKeys = ["defaultMode", "mode"];

// Every number at a defaultMode or mode key inside value, with its path.
function modesIn(value, path, found) {
  if (Array.isArray(value)) {
    value.forEach((item, i) => modesIn(item, `${path}[${i}]`, found));
  } else if (value !== null && typeof value === "object") {
    for (const [key, item] of Object.entries(value)) {
      const at = path === "" ? key : `${path}.${key}`;
      if (modeKeys.includes(key) && typeof item === "number") found.push({ path: at, mode: item });
      else modesIn(item, at, found);
    }
  }
  return found;
}

export function apiRuleProblems(kind, podSpec) {
  const problems = [];
  const allowed = restartPolicies[kind];
  if (allowed !== undefined && podSpec.restartPolicy !== undefined && !allowed.includes(podSpec.restartPolicy)) {
    problems.push(`restartPolicy ${podSpec.restartPolicy}: a ${kind}'s pods take only ${allowed.join(" or ")}`);
  }
  for (const entry of containersOf(podSpec)) {
    const policy = entry.container.restartPolicy;
    if (policy === undefined) continue;
    if (entry.list !== "initContainers") {
      problems.push(`${containerName(entry)}: restartPolicy may be set on init containers only`);
    } else if (policy !== "Always") {
      problems.push(
        `${containerName(entry)}: restartPolicy ${policy}: an init container takes only Always (a sidecar)`,
      );
    }
  }
  for (const volume of podSpec.volumes ?? []) {
    for (const { path, mode } of modesIn(volume, "", [])) {
      if (!Number.isInteger(mode) || mode < 0 || mode > 0o777) {
        const what = `volume ${volume.name}: ${path} ${mode}`;
        problems.push(`${what} is not a file mode from 0 to 0777 (511 in decimal)`);
      }
    }
  }
  return problems;
}

// The YAML text of every defaultMode or mode that looks octal and is not:
// a leading 0 followed by digits among which an 8 or a 9.
export function modeSourceProblems(doc, lineCounter) {
  const problems = [];
  visit(doc, {
    Pair(_, pair) {
      if (!isScalar(pair.key) || !modeKeys.includes(pair.key.value) || !isScalar(pair.value)) return;
      const source = pair.value.source ?? "";
      if (/^[-+]?0[0-9_]*[89][0-9_]*$/.test(source)) {
        const { line } = lineCounter.linePos(pair.value.range[0]);
        problems.push(`line ${line}: ${pair.key.value}: ${source} is not an octal number`);
      }
    },
  });
  return problems;
}
