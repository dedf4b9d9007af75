// Checks an API description from outside: the document against the
// OpenAPI 3.1 schema, every component schema compiled by a JSON Schema
// (2020-12) validator, each request body of a table against its
// operation's requestBody schema, and each answer of a table against the
// schema of its operation's answer of that status. Both are held to the
// schemas as written, as an OpenAPI 3.1 client holds them: readOnly and
// writeOnly take nothing out of `required`, so a property the server
// leaves out of answers must not be required there.
//   node openapi_check.mjs <openapi.json> <cases.json>
// cases.json: [{"name", "method", "path", "body"}] for request bodies,
// [{"name", "method", "path", "query"}] for query parameters (each value
// as its parameter's type reads it, a missing required one invalid),
// [{"name", "method", "path", "status", "answer"}] for answers, and
// [{"name", "exchange": {"method", "target", "status", "body"?, "answer"?}}]
// for recorded traffic: the operation found by the target's path, each of
// its query values, its JSON body and its JSON answer held to the
// description, an undeclared status or an undescribed body a mismatch.
// An answer
// whose operation describes it as any JSON at all counts as not found.
// Prints one JSON object: {"document": {...}, "components": [...],
// "defaults": [...], "cases": [...]}; "defaults" names each component
// property whose default its own schema refuses.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const [docPath, casesPath] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docPath, "utf8"));
const cases = JSON.parse(readFileSync(casesPath, "utf8"));

const checked = await new Validator().validate(doc);
const out = {
  document: { valid: checked.valid, errors: checked.valid ? [] : checked.errors },
  components: [],
  defaults: [],
  cases: [],
};

// The discriminator is an OpenAPI annotation; oneOf does the choosing.
const base = "vx:openapi";
const anchored = (schema) => JSON.parse(JSON.stringify(schema).replaceAll('"#/components/', `"${base}#/components/`));

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema({ $id: base, components: doc.components });

for (const name of Object.keys(doc.components?.schemas ?? {})) {
  try {
    ajv.getSchema(`${base}#/components/schemas/${name}`) ?? ajv.compile({ $ref: `${base}#/components/schemas/${name}` });
  } catch (e) {
    out.components.push({ name, error: String(e.message ?? e) });
  }
}

// Every default a component's property gives must satisfy that property's
// own schema: a client that fills in the default sends what it describes.
for (const [name, component] of Object.entries(doc.components?.schemas ?? {})) {
  for (const [key, property] of Object.entries(component?.properties ?? {})) {
    if (property === null || typeof property !== "object" || !Object.hasOwn(property, "default")) continue;
    const { default: value, ...rest } = property;
    try {
      const validate = ajv.compile(anchored(rest));
      if (!validate(value)) out.defaults.push({ name, key, errors: validate.errors.slice(0, 5) });
    } catch (e) {
      out.defaults.push({ name, key, errors: [String(e.message ?? e)] });
    }
  }
}

const checkQuery = (c, operation) => {
  if (!operation) return { name: c.name, found: false, valid: false, errors: [] };
  const errors = [];
  for (const p of operation.parameters ?? []) {
    if (p.in !== "query") continue;
    if (!Object.hasOwn(c.query, p.name)) {
      if (p.required) errors.push({ parameter: p.name, message: "required" });
      continue;
    }
    const validate = ajv.compile(anchored(p.schema ?? {}));
    if (!validate(c.query[p.name])) errors.push({ parameter: p.name, errors: validate.errors.slice(0, 5) });
  }
  return { name: c.name, found: true, valid: errors.length === 0, errors };
};

// The operation of a concrete path: the template that fits it with the
// most fixed segments.
const templates = Object.keys(doc.paths ?? {}).map((template) => {
  const parts = template.split("/");
  const pattern = new RegExp("^" + parts.map((p) => (/^\{[^}]+\}$/.test(p) ? "[^/]+" : p.replace(/[.*+?^$()|[\]\\]/g, "\\$&"))).join("/") + "$");
  return { template, pattern, fixed: parts.filter((p) => !/^\{/.test(p)).length };
});
const operationOf = (method, path) => {
  let best = null;
  for (const t of templates) {
    const operation = doc.paths[t.template]?.[method];
    if (operation && t.pattern.test(path) && (!best || t.fixed > best.fixed)) best = { ...t, operation };
  }
  return best;
};

// A query text as its parameter's type reads it.
const queryValue = (schema, texts) => {
  const type = schema?.type ?? schema?.anyOf?.find((s) => s.type && s.type !== "null")?.type;
  const one = (text) => {
    if (type === "integer" || type === "number") return /^-?\d+(\.\d+)?([eE][-+]?\d+)?$/.test(text) ? Number(text) : text;
    if (type === "boolean") return text === "true" ? true : text === "false" ? false : text;
    return text;
  };
  if (type === "array") return texts.map((t) => (schema.items?.type === "integer" ? one(t) : t));
  return one(texts[texts.length - 1]);
};

const checkExchange = (c) => {
  const e = c.exchange;
  const url = new URL(e.target, "http://program");
  const method = e.method.toLowerCase();
  const found = operationOf(method, url.pathname);
  if (!found) return { name: c.name, found: false, valid: false, errors: [`no operation for ${e.method} ${url.pathname}`] };
  const { operation } = found;
  const name = `${e.method} ${found.template}`;
  const errors = [];
  const hold = (what, schema, value) => {
    try {
      const validate = ajv.compile(anchored(schema));
      if (!validate(value)) errors.push({ [what]: validate.errors.slice(0, 5) });
    } catch (err) {
      errors.push({ [what]: String(err.message ?? err) });
    }
  };
  for (const p of operation.parameters ?? []) {
    if (p.in !== "query") continue;
    const texts = url.searchParams.getAll(p.name);
    if (texts.length === 0) {
      if (p.required) errors.push({ [`query ${p.name}`]: "required, not given" });
      continue;
    }
    hold(`query ${p.name}`, p.schema ?? {}, queryValue(p.schema, texts));
  }
  if (Object.hasOwn(e, "body_text")) errors.push({ body: "a JSON body that does not parse" });
  // A body the program refused as invalid (422, as a guide shows a wrong
  // body's refusal) is not held to the request schema: its answer, the
  // validation error, is held to its own below.
  if (Object.hasOwn(e, "body")) {
    const schema = operation.requestBody?.content?.["application/json"]?.schema;
    if (!schema) errors.push({ body: "the operation describes no JSON body" });
    else if (e.status !== 422) hold("body", schema, e.body);
  }
  // Every status an answer comes with is one its operation declares, with
  // the body it is sent with.
  const response = operation.responses?.[String(e.status)];
  if (!response) errors.push({ status: `${e.status} is not declared` });
  if (Object.hasOwn(e, "answer_text")) errors.push({ answer: "a JSON answer that does not parse" });
  if (response && Object.hasOwn(e, "answer")) {
    const schema = response.content?.["application/json"]?.schema;
    if (!schema) errors.push({ answer: `the ${e.status} answer is described without a JSON body` });
    else hold("answer", schema, e.answer);
  }
  return { name: c.name, operation: name, found: true, valid: errors.length === 0, errors };
};

for (const c of cases) {
  if (Object.hasOwn(c, "exchange")) {
    out.cases.push(checkExchange(c));
    continue;
  }
  const operation = doc.paths?.[c.path]?.[c.method.toLowerCase()];
  if (Object.hasOwn(c, "query")) {
    out.cases.push(checkQuery(c, operation));
    continue;
  }
  const isAnswer = Object.hasOwn(c, "answer");
  const schema = isAnswer
    ? operation?.responses?.[String(c.status ?? 200)]?.content?.["application/json"]?.schema
    : operation?.requestBody?.content?.["application/json"]?.schema;
  if (!schema || (isAnswer && Object.keys(schema).length === 0)) {
    out.cases.push({ name: c.name, found: false, valid: false, errors: [] });
    continue;
  }
  try {
    const validate = ajv.compile(anchored(schema));
    const valid = validate(isAnswer ? c.answer : c.body);
    out.cases.push({ name: c.name, found: true, valid, errors: valid ? [] : validate.errors.slice(0, 5) });
  } catch (e) {
    out.cases.push({ name: c.name, found: true, valid: false, errors: [String(e.message ?? e)] });
  }
}
console.log(JSON.stringify(out));
