// Every schema of the folder compiled by ajv in strict mode, each registered by its $id only,
// then the cases of the file validated: [{what, schema: $id, instance, valid}].
// Prints {"compiled": {file: error or null}, "wrong": [what...], "checked": n}.
const fs = require("node:fs");
const path = require("node:path");
const Ajv2020 = require("ajv/dist/2020").default;

const [folder, casesFile] = process.argv.slice(2);
const ajv = new Ajv2020({ strict: true, allErrors: true });
const files = fs.readdirSync(folder).filter((f) => f.endsWith(".schema.json")).sort();
const compiled = {};
for (const file of files) {
  try {
    ajv.addSchema(JSON.parse(fs.readFileSync(path.join(folder, file), "utf8")));
  } catch (e) {
    compiled[file] = e.message;
  }
}
for (const file of files) {
  if (compiled[file]) continue;
  const id = JSON.parse(fs.readFileSync(path.join(folder, file), "utf8")).$id;
  try {
    compiled[file] = ajv.getSchema(id) ? null : "no schema with the $id " + id;
  } catch (e) {
    compiled[file] = e.message;
  }
}
const wrong = [];
let checked = 0;
for (const c of JSON.parse(fs.readFileSync(casesFile, "utf8"))) {
  let validate;
  try {
    validate = ajv.getSchema(c.schema);
  } catch (e) {
    validate = undefined;
  }
  if (!validate) {
    wrong.push(c.what + ": no compiled schema " + c.schema);
    continue;
  }
  checked++;
  if (validate(c.instance) !== c.valid) {
    wrong.push(c.what + (c.valid ? ": refused: " + ajv.errorsText(validate.errors) : ": accepted"));
  }
}
console.log(JSON.stringify({ compiled, wrong, checked }));
