// Writes kubernetes.schema.json beside it: a strict JSON Schema of the
// kinds that check.py accepts, and of the definitions they reference, from
// the npm package kubernetes-models 4.5.1 (Kubernetes 1.33.0's API). The
// check itself needs no npm: this runs only to regenerate the file.
//
//   cd packaging/kubernetes/check/schema
//   npm install --no-save --no-package-lock --cache .npm-cache kubernetes-models@4.5.1 typescript@5.9.3
//   node generate.mjs; rm -rf node_modules .npm-cache
//
// The package holds its schemas only as compiled validators, beside
// TypeScript declarations of every type. The declarations give each
// definition's fields, which are required, their lists, maps, references
// and enumerations; the validators, probed field by field (a fraction
// where a number goes, any value with every format made to fail), give
// what the declarations cannot say: integers, and the formats (int32,
// int64, byte, date-time...). Every object with fields
// gets additionalProperties: false, so that a misspelt field is refused.
// Formats become patterns and bounds, so that any JSON Schema validator
// holds them; each keeps its "format" name for the check's messages.
import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "package.json"));
const ts = require("typescript");
const models = dirname(require.resolve("kubernetes-models/package.json"));
const machinery = dirname(require.resolve("@kubernetes-models/apimachinery/package.json"));

// The kinds the check accepts: the pods' kinds of pods.py, and the Secret
// that the key is given in. [apiVersion, kind, declaration file].
const kinds = [
  ["v1", "Pod", "v1/Pod"],
  ["v1", "PodTemplate", "v1/PodTemplate"],
  ["v1", "ReplicationController", "v1/ReplicationController"],
  ["v1", "Secret", "v1/Secret"],
  ["apps/v1", "Deployment", "apps/v1/Deployment"],
  ["apps/v1", "ReplicaSet", "apps/v1/ReplicaSet"],
  ["apps/v1", "StatefulSet", "apps/v1/StatefulSet"],
  ["apps/v1", "DaemonSet", "apps/v1/DaemonSet"],
  ["batch/v1", "Job", "batch/v1/Job"],
  ["batch/v1", "CronJob", "batch/v1/CronJob"],
];

// Kubernetes' own formats, as patterns valid alike in ECMA-262 and
// Python's re ("(?!\n)" after "$": Python's "$" also matches before a final
// newline). The quantity is apimachinery's (resource/quantity.go).
const end = "$(?!\\n)";
const number = "[+-]?(?:[0-9]+|[0-9]+\\.[0-9]+|[0-9]+\\.|\\.[0-9]+)";
const formats = {
  quantity: { pattern: `^${number}(?:[KMGTPE]i|[YZEPTGMkhdcmunpfazy]|da|[eE]${number})?${end}` },
  byte: { pattern: `^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?${end}` },
  "date-time": {
    pattern:
      "^[0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])[Tt ](?:[01][0-9]|2[0-3]):[0-5][0-9]:(?:[0-5][0-9]|60)" +
      `(?:\\.[0-9]+)?(?:[Zz]|[+-](?:[01][0-9]|2[0-3]):?[0-5][0-9])${end}`,
  },
  double: {},
  int32: { minimum: -(2 ** 31), maximum: 2 ** 31 - 1 },
  int64: { minimum: "-9223372036854775808", maximum: "9223372036854775807" },
};
// Numbers that JSON.stringify would round: written as they are afterwards.
const bigBounds = new Set(["-9223372036854775808", "9223372036854775807"]);

function withFormat(schema, format) {
  const rule = formats[format];
  if (rule === undefined) throw new Error(`no rule for the format ${format}`);
  return { ...schema, format, ...rule };
}

const files = kinds.map(([, , path]) => join(models, `${path}.d.ts`));
const program = ts.createProgram(files, { strict: true, skipLibCheck: true, noEmit: true });
const checker = program.getTypeChecker();

const definitions = {};

// "IoK8sApiCoreV1Container" and "Container" -> "io.k8s.api.core.v1.Container".
function definitionName(longName, shortName) {
  const prefix = longName.slice(0, longName.length - shortName.length);
  const words = prefix.match(/[A-Z][a-z0-9]*/g) ?? [];
  return [...words.map((w) => w.toLowerCase()), shortName].join(".");
}

// The exported long name of a declaration ("IIoK8sApiCoreV1Container").
function longNameOf(declaration) {
  const file = declaration.getSourceFile();
  const moduleSymbol = checker.getSymbolAtLocation(file);
  const target = checker.getSymbolAtLocation(declaration.name);
  for (const exported of checker.getExportsOfModule(moduleSymbol)) {
    if (!exported.name.startsWith("IIoK8s")) continue;
    const aliased = exported.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(exported) : exported;
    if (aliased === target) return { long: exported.name.slice(1), file: file.fileName };
  }
  throw new Error(`no exported name for ${declaration.name.text} in ${file.fileName}`);
}

async function validatorOf(long, file) {
  const root = file.startsWith(machinery) ? machinery : models;
  const module = await import(pathToFileURL(join(root, "_schemas", `${long}.mjs`)).href);
  return module.validate;
}

function resolve(typeName) {
  let symbol = checker.getSymbolAtLocation(typeName);
  if (symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
  return symbol.declarations[0];
}

// The schema of a type as the declarations write it; "leaves" collects
// each string and number within it with the way to reach it, for probing.
// "title" names the object the type is in ("Container"), "field" the field.
async function schemaOf(node, reach, leaves, title, field) {
  switch (node.kind) {
    case ts.SyntaxKind.StringKeyword: {
      const schema = { type: "string" };
      leaves.push({ schema, reach });
      return schema;
    }
    case ts.SyntaxKind.NumberKeyword: {
      const schema = { type: "number" };
      leaves.push({ schema, reach });
      return schema;
    }
    case ts.SyntaxKind.BooleanKeyword:
      return { type: "boolean" };
    case ts.SyntaxKind.AnyKeyword:
    case ts.SyntaxKind.UnknownKeyword:
    case ts.SyntaxKind.ObjectKeyword:
      return {};
    case ts.SyntaxKind.LiteralType:
      return { type: "string", enum: [node.literal.text] };
    case ts.SyntaxKind.UnionType: {
      if (node.types.every((t) => t.kind === ts.SyntaxKind.LiteralType)) {
        return { type: "string", enum: node.types.map((t) => t.literal.text) };
      }
      throw new Error(`a union the generator does not know: ${node.getText()}`);
    }
    case ts.SyntaxKind.TypeLiteral: {
      const [index, ...rest] = node.members;
      if (index?.kind === ts.SyntaxKind.IndexSignature && rest.length === 0) {
        const values = await schemaOf(index.type, (v) => reach({ key: v }), leaves, title, field);
        return { type: "object", additionalProperties: values };
      }
      return objectSchema(node.members, reach, leaves, `${title}.${field}`);
    }
    case ts.SyntaxKind.TypeReference: {
      if (node.typeName.getText() === "Array") {
        return { type: "array", items: await schemaOf(node.typeArguments[0], (v) => reach([v]), leaves, title, field) };
      }
      const declaration = resolve(node.typeName);
      return { $ref: `#/definitions/${await define(declaration)}` };
    }
    default:
      throw new Error(`a type the generator does not know: ${node.getText()}`);
  }
}

// Adds the definition of an interface or type alias; returns its name.
async function define(declaration) {
  const { long, file } = longNameOf(declaration);
  const name = definitionName(long, declaration.name.text.replace(/^I(?=[A-Z])/, ""));
  if (name in definitions) return name;
  definitions[name] = null; // taken, for the references back to it
  if (declaration.kind === ts.SyntaxKind.TypeAliasDeclaration) {
    definitions[name] = aliasSchema(name, declaration);
    return name;
  }
  const validate = await validatorOf(long, file);
  const leaves = [];
  const schema = await objectSchema(declaration.members, (v) => v, leaves, name.split(".").pop());
  for (const leaf of leaves) probe(validate, leaf);
  // The declarations' required fields are the validator's.
  const missing = complaints(validate, {}, "").filter((e) => e.keyword === "required");
  if (missing.map((e) => e.params.missingProperty).sort().join() !== (schema.required ?? []).join()) {
    throw new Error(`${name}: the required fields differ from the validator's`);
  }
  definitions[name] = schema;
  return name;
}

// An object's fields (an interface's, or an inline object's), titled with
// the name the check's messages give it.
async function objectSchema(members, reach, leaves, title) {
  const properties = {};
  const required = [];
  for (const member of members) {
    if (member.kind !== ts.SyntaxKind.PropertySignature) continue;
    const field = member.name.text;
    properties[field] = await schemaOf(member.type, (v) => reach({ [field]: v }), leaves, title, field);
    if (member.questionToken === undefined) required.push(field);
  }
  const schema = { type: "object", title };
  if (Object.keys(properties).length > 0) {
    schema.properties = properties;
    schema.additionalProperties = false;
  }
  if (required.length > 0) schema.required = required.sort();
  return schema;
}

// The few type aliases: Quantity, IntOrString, Time, MicroTime.
function aliasSchema(name, declaration) {
  const text = declaration.type.getText();
  if (name.endsWith(".Quantity") && text === "number | string") {
    return { oneOf: [{ type: "number" }, withFormat({ type: "string" }, "quantity")] };
  }
  if (name.endsWith(".IntOrString") && text === "string | number") {
    return { oneOf: [{ type: "string" }, withFormat({ type: "integer" }, "int32")] };
  }
  if ((name.endsWith(".Time") || name.endsWith(".MicroTime")) && text === "string") {
    return withFormat({ type: "string" }, "date-time");
  }
  throw new Error(`a type alias the generator does not know: ${name} = ${text}`);
}

// What the validator says of the value at one leaf, alone in the object.
function complaints(validate, data, path) {
  validate(data);
  return (validate.errors ?? []).filter((e) => e.instancePath === path);
}

function pathOf(value) {
  if (Array.isArray(value)) return `/0${pathOf(value[0])}`;
  if (value !== null && typeof value === "object") {
    const [key, inner] = Object.entries(value)[0];
    return `/${key}${pathOf(inner)}`;
  }
  return "";
}

// The validators share one table of formats: made to refuse everything,
// a format names itself on any value of its type.
const { formats: sharedFormats } = await import(
  pathToFileURL(require.resolve("@kubernetes-models/validate", { paths: [models] })).href
);
for (const format of Object.values(sharedFormats).filter((f) => typeof f === "object")) {
  format.validate = Object.assign(() => false, { test: () => false });
}

const marker = Symbol("leaf");
function probe(validate, { schema, reach }) {
  const path = pathOf(reach(marker));
  const at = (value) => complaints(validate, reach(value), path);
  const wrongType = schema.type === "string" ? 1 : "x";
  if (at(wrongType).every((e) => e.keyword !== "type")) throw new Error(`${path}: takes a ${typeof wrongType}`);
  if (schema.type === "number" && at(0.5).some((e) => e.keyword === "type" && e.params.type === "integer")) {
    schema.type = "integer";
  }
  const complaintsOfRightType = at(schema.type === "string" ? "x" : 1);
  if (complaintsOfRightType.some((e) => e.keyword !== "format")) throw new Error(`${path}: a rule beyond the format`);
  const format = complaintsOfRightType.find((e) => e.keyword === "format");
  if (format !== undefined) Object.assign(schema, withFormat({}, format.params.format));
}

const kindTable = {};
for (const [apiVersion, kind, path] of kinds) {
  const file = program.getSourceFile(join(models, `${path}.d.ts`));
  const declaration = file.statements.find(
    (s) => s.kind === ts.SyntaxKind.InterfaceDeclaration && s.name.text === `I${kind}`,
  );
  kindTable[`${apiVersion} ${kind}`] = { $ref: `#/definitions/${await define(declaration)}` };
}

function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.keys(value)
      .sort()
      .map((key) => [key, sorted(value[key])]),
  );
}

const document = {
  $comment:
    "Generated by generate.mjs from kubernetes-models 4.5.1, Kubernetes 1.33.0's API; do not edit: regenerate.",
  $schema: "http://json-schema.org/draft-07/schema#",
  definitions,
  kinds: kindTable,
};
let text = JSON.stringify(sorted(document), null, 2);
for (const bound of bigBounds) text = text.replaceAll(`"${bound}"`, bound);
writeFileSync(join(here, "kubernetes.schema.json"), `${text}\n`);
console.log(`kubernetes.schema.json: ${Object.keys(kindTable).length} kinds, ${Object.keys(definitions).length} definitions`);
