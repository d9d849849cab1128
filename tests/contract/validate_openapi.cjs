// A second OpenAPI validator over the document: the OpenAPI schema of its version and the
// validator's own rules. Its resolver would fetch the schemas from where their $id says they
// are published, so it is kept to the document itself; the references are resolved by the
// linter (by file) and by ajv and the Python checks (by $id).
const { validate } = require("@readme/openapi-parser");

validate(process.argv[2], { resolve: { external: false } }).then((result) => {
  if (result.valid && result.warnings.length === 0) {
    console.log("valid");
    return;
  }
  const problems = [...(result.errors || []), ...(result.warnings || [])];
  console.log("invalid:\n" + problems.map((p) => p.message).join("\n"));
  process.exitCode = 1;
}, (e) => {
  console.log("invalid: " + e.message);
  process.exitCode = 1;
});
