// node check_boms.mjs CASES.json: checks bills of materials, offline, with
// the CycloneDX project's own library: each must be a valid CycloneDX 1.6
// document (its strict JSON validator holds the official schemas), every
// licence an SPDX expression, its hash the released file's, and the C
// library it lists the one that the link of that file's program recorded,
// at the version linked. CASES.json is a list of
//   {"bom": PATH, "file": PATH, "record": PATH or null, "c_library": NAME or null}
// Prints one line for each problem; exits 1 when there is any.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { basename } from "node:path";

import { Validation } from "@cyclonedx/cyclonedx-library";
import parseSpdx from "spdx-expression-parse";

// The library names its schema versions by their numbers.
const validator = new Validation.JsonStrictValidator("1.6");
const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const problems = [];

for (const entry of cases) {
  const text = readFileSync(entry.bom, "utf8");
  const say = (what) => problems.push(`${basename(entry.bom)}: ${what}`);
  const invalid = await validator.validate(text);
  if (invalid !== null) {
    say(`not a valid CycloneDX 1.6 document: ${JSON.stringify(invalid).slice(0, 400)}`);
    continue;
  }
  const bom = JSON.parse(text);
  // The schema allows any text there; the document must say what it is.
  if (bom.bomFormat !== "CycloneDX" || bom.specVersion !== "1.6") {
    say(`it is ${bom.bomFormat} ${bom.specVersion}, not CycloneDX 1.6`);
  }
  const vorlix = bom.metadata.component;
  const components = vorlix.components ?? [];
  for (const component of [vorlix, ...components]) {
    for (const licence of component.licenses ?? []) {
      // Debian's zone files are in the public domain, which SPDX has no
      // identifier for: that one licence goes by its name.
      if (licence.license?.name === "public-domain" && component.name === "tzdata") continue;
      const expression = licence.expression ?? licence.license?.id;
      try {
        parseSpdx(expression);
      } catch (error) {
        say(`${component.name}: the licence ${expression} is not an SPDX expression`);
      }
    }
  }
  const sha256 = createHash("sha256").update(readFileSync(entry.file)).digest("hex");
  const listed = (vorlix.hashes ?? []).find((hash) => hash.alg === "SHA-256")?.content;
  if (listed !== sha256) say(`its SHA-256 ${listed} is not that of ${basename(entry.file)}, ${sha256}`);
  if (vorlix.name !== "vorlix" || !(vorlix.licenses ?? []).some((l) => l.license?.id === "MIT")) {
    say("it does not describe Vorlix under the MIT licence");
  }
  if (entry.c_library) {
    const record = JSON.parse(readFileSync(entry.record, "utf8"));
    const linked = record.components.find((component) => component.name === entry.c_library);
    const listedLibrary = components.find((component) => component.name === entry.c_library);
    if (!listedLibrary) {
      say(`it does not list ${entry.c_library}, which the program holds`);
    } else if (listedLibrary.version !== linked.version) {
      say(`it lists ${entry.c_library} ${listedLibrary.version}, but ${linked.version} is linked`);
    }
    const missing = record.components.filter((c) => !components.some((l) => l.name === c.name));
    for (const component of missing) say(`it does not list ${component.name}, which the program holds`);
  }
}

for (const problem of problems) console.log(problem);
console.log(`${cases.length} bills of materials checked, ${problems.length} problems`);
process.exit(problems.length === 0 ? 0 : 1);
