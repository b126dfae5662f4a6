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
// sidecar's rules (sidecar.mjs).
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
const typed = []; // { where, module, kind, json }

for (const file of files) {
  // Kubernetes reads YAML 1.1 (0440 is octal there), so parse it that way.
  const lineCounter = new LineCounter();
  const docs = parseAllDocuments(readFileSync(file, "utf8"), { version: "1.1", lineCounter });
  let index = 0;
  for (const doc of docs) {
    const where = `${file}#${index++}`;
    if (doc.errors.length > 0) {
      failures.push(`${where}: ${doc.errors.map((e) => e.message).join("; ")}`);
      continue;
    }
    const data = doc.toJS();
    if (data === null || data === undefined) continue; // an empty document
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
    // The API takes a null field as an absent one (kubectl writes
    // creationTimestamp: null); the types know only absent fields.
    const json = JSON.stringify(data, (key, value) => (value === null ? undefined : value), 2);
    typed.push({ where, module, kind: data.kind, json });
  }
}

if (typed.length > 0) {
  const dir = mkdtempSync(join(here, ".typecheck-"));
  try {
    // One typed constant per document; docStart maps an error's line back
    // to its document.
    const lines = typed.map((doc, i) => `import type { I${doc.kind} as T${i} } from "${doc.module}";`);
    const docStart = [];
    typed.forEach((doc, i) => {
      docStart.push({ line: lines.length + 1, index: i });
      lines.push(...`export const doc${i}: T${i} = ${doc.json};`.split("\n"));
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
      for (const l of out.split("\n").filter((s) => s.trim() !== "")) {
        const m = /documents\.ts\((\d+),\d+\): (.*)$/.exec(l);
        if (!m) {
          failures.push(l);
          continue;
        }
        const at = Number(m[1]);
        const owner = docStart.filter((d) => d.line <= at).pop();
        failures.push(`${owner ? typed[owner.index].where : "?"}: ${m[2]}`);
      }
      if (failures.length === 0) failures.push(`tsc failed: ${out}`);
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
