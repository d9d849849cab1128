// A second OpenAPI validator over the document: it resolves every reference, checks the
// document against the OpenAPI schema of its version and applies its own rules.
import SwaggerParser from "@apidevtools/swagger-parser";

try {
  const api = await SwaggerParser.validate(process.argv[2]);
  console.log(`valid: OpenAPI ${api.openapi}, ${api.info.title}`);
} catch (e) {
  console.log(`invalid: ${e.message}`);
  process.exit(1);
}
