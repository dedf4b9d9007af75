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
// [{"name", "method", "path", "status", "answer"}] for answers. An answer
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

for (const c of cases) {
  const operation = doc.paths?.[c.path]?.[c.method.toLowerCase()];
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
