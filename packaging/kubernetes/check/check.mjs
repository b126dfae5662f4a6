// Checks Kubernetes YAML files against the Kubernetes API schema, offline:
// each document must be a known kind that passes the schema of
// kubernetes-models (types, required fields, enumerations, formats such as
// quantities), and must name no field that the API does not have. The
// schema does not reject unknown fields, so the second check compiles each
// document as a typed literal with TypeScript, whose excess-property check
// does. Beyond the schema, each pod (a Pod's, or a workload's template)
// must pass what the API server checks and the schema does not
// (api_rules.mjs), the "restricted" Pod Security Standard
// (restricted.mjs), and, where a container sets tokenkeeper's OUT, the
// sidecar's rules (sidecar.mjs). A file that holds no document is refused
// too: a manifest cut to nothing would otherwise pass. Every refusal is the
// check's own sentence; the compiler's messages are read, never shown.
//
// Usage: node check.mjs FILE.yaml...   Exit status 0 when all pass, 1 if
// any fails (each failure is printed), 2 on bad usage.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { LineCounter, parseAllDocuments } from "yaml";
import { apiRuleProblems, modeSourceProblems } from "./api_rules.mjs";
import { podOf } from "./pods.mjs";
import { restrictedProblems } from "./restricted.mjs";
import { sidecarProblems } from "./sidecar.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: node check.mjs FILE.yaml...");
  process.exit(2);
}

// "apps/v1" -> "apps/v1", "v1" (the core group) -> "v1".
function modulePath(apiVersion, kind) {
  if (typeof apiVersion !== "string" || typeof kind !== "string" || !/^[A-Za-z]+$/.test(kind)) {
    return null;
  }
  if (!/^([a-z0-9.-]+\/)?v[0-9a-z]+$/.test(apiVersion)) return null;
  return `kubernetes-models/${apiVersion}/${kind}`;
}

const failures = [];
const typed = []; // { where, module, kind, lines: [{ text, path }] }

// The document as JSON text, one member or element to a line, and for each
// line the path of what begins on it ("metadata.labels.app"), so that
// the compiler's line numbers name fields. The API takes a null field as an
// absent one (kubectl writes creationTimestamp: null); the types know only
// absent fields, so a null member is left out.
function jsonLines(value, path, prefix, indent, comma, lines) {
  const isArray = Array.isArray(value);
  if (value === null || typeof value !== "object") {
    lines.push({ text: `${prefix}${JSON.stringify(value)}${comma}`, path });
    return lines;
  }
  const entries = isArray
    ? value.map((item, i) => [`${path}[${i}]`, "", item])
    : Object.entries(value)
        .filter(([, item]) => item !== null && item !== undefined)
        .map(([key, item]) => [path === "" ? key : `${path}.${key}`, `${JSON.stringify(key)}: `, item]);
  const [open, close] = isArray ? ["[", "]"] : ["{", "}"];
  if (entries.length === 0) {
    lines.push({ text: `${prefix}${open}${close}${comma}`, path });
    return lines;
  }
  lines.push({ text: `${prefix}${open}`, path });
  entries.forEach(([at, key, item], i) => {
    jsonLines(item ?? null, at, `${indent}  ${key}`, `${indent}  `, i + 1 < entries.length ? "," : "", lines);
  });
  lines.push({ text: `${indent}${close}${comma}`, path });
  return lines;
}

// "IContainer" -> "Container": the API's name for a type of the models.
function apiType(name) {
  return name.replace(/^I(?=[A-Z])/, "");
}

// The check's own sentence for one compiler message about the field at
// `path`.
function typeProblem(path, message) {
  const field = path === "" ? "the document" : path;
  const unknown = /'"?([^'"]+)"?' does not exist in type '(\w+)'(?:\. Did you mean to write '"?([^'"]+)"?')?/.exec(
    message,
  );
  if (unknown) {
    const [, name, type, meant] = unknown;
    const hint = meant === undefined ? "" : ` (did you mean ${meant}?)`;
    const owner = path.endsWith(name) ? path.slice(0, -name.length).replace(/\.$/, "") : path;
    return `${owner === "" ? "the document" : owner}: ${name} is not a field of ${apiType(type)} in the Kubernetes API${hint}`;
  }
  return `${field}: does not have the type that the Kubernetes API gives this field`;
}

for (const file of files) {
  // Kubernetes reads YAML 1.1 (0440 is octal there), so parse it that way.
  const lineCounter = new LineCounter();
  const docs = parseAllDocuments(readFileSync(file, "utf8"), { version: "1.1", lineCounter });
  let index = 0;
  let documents = 0;
  for (const doc of docs) {
    const where = `${file}#${index++}`;
    if (doc.errors.length > 0) {
      failures.push(`${where}: ${doc.errors.map((e) => e.message).join("; ")}`);
      continue;
    }
    const data = doc.toJS();
    if (data === null || data === undefined) continue; // an empty document
    documents++;
    const problems = modeSourceProblems(doc, lineCounter);
    const module = modulePath(data.apiVersion, data.kind);
    if (module === null) {
      failures.push(`${where}: no apiVersion/kind`);
      continue;
    }
    let model;
    try {
      model = await import(module);
    } catch {
      failures.push(`${where}: unknown kind ${data.kind} in ${data.apiVersion}`);
      continue;
    }
    const Model = model[data.kind];
    try {
      new Model(data).validate();
    } catch (error) {
      failures.push(`${where}: ${error.message}`, ...problems.map((p) => `${where}: ${p}`));
      continue;
    }
    const pod = podOf(data);
    if (pod !== null) {
      const { podSpec, metadata } = pod;
      const rules = [apiRuleProblems(data.kind, podSpec), restrictedProblems(podSpec, metadata), sidecarProblems(podSpec)];
      for (const p of rules.flat()) problems.push(`${pod.where}: ${p}`);
    }
    failures.push(...problems.map((p) => `${where}: ${p}`));
    typed.push({ where, module, kind: data.kind, lines: jsonLines(data, "", "", "", "", []) });
  }
  if (documents === 0) failures.push(`${file}: holds no Kubernetes document`);
}

if (typed.length > 0) {
  const dir = mkdtempSync(join(here, ".typecheck-"));
  try {
    // One typed constant per document; docStart maps an error's line back
    // to its document and the field on that line.
    const lines = typed.map((doc, i) => `import type { I${doc.kind} as T${i} } from "${doc.module}";`);
    const docStart = [];
    typed.forEach((doc, i) => {
      docStart.push({ line: lines.length + 1, index: i });
      const text = doc.lines.map((l) => l.text);
      text[0] = `export const doc${i}: T${i} = ${text[0]}`;
      text[text.length - 1] += ";";
      lines.push(...text);
    });
    writeFileSync(join(dir, "documents.ts"), lines.join("\n") + "\n");
    try {
      execFileSync(
        process.execPath,
        [
          join(here, "node_modules/typescript/lib/tsc.js"),
          "--noEmit", "--strict", "--skipLibCheck",
          "--module", "node16", "--moduleResolution", "node16",
          "--pretty", "false",
          join(dir, "documents.ts"),
        ],
        { cwd: here, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] },
      );
    } catch (error) {
      const out = `${error.stdout ?? ""}${error.stderr ?? ""}`;
      let placed = 0;
      for (const l of out.split("\n")) {
        const m = /documents\.ts\((\d+),\d+\): (.*)$/.exec(l);
        if (!m) continue; // a continuation of the message before, or the compiler's own trouble
        const at = Number(m[1]);
        const owner = docStart.filter((d) => d.line <= at).pop();
        if (owner === undefined) continue;
        const path = typed[owner.index].lines[at - owner.line]?.path ?? "";
        failures.push(`${typed[owner.index].where}: ${typeProblem(path, m[2])}`);
        placed++;
      }
      if (placed === 0) {
        failures.push("the fields' type check did not run: reinstall the check's packages (install.sh)");
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

for (const f of failures) console.error(`k8s-check: ${f}`);
if (failures.length > 0) process.exit(1);
console.log(
  `k8s-check: ${typed.length} documents in ${files.length} files match the Kubernetes API and the restricted profile`,
);
