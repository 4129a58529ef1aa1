// Writes the package's copyright file (Debian's machine-readable format): the program's own
// paragraph, then one paragraph for each installed package of the front end's production
// dependency tree (web/package-lock.json without its development packages), with its licence and
// copyright taken from the package's own metadata in web/node_modules, then one paragraph per
// licence with its text. The same tree gives the same bytes: packages in lock-file order of path.
//   node copyright.mjs <web folder> <output file>
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const [webDir, output] = process.argv.slice(2);
if (!webDir || !output) {
  console.error("usage: copyright.mjs <web folder> <output file>");
  process.exit(2);
}

// Licences whose text Debian ships: referred to, not copied.
const commonLicenses = { "Apache-2.0": "Apache License, Version 2.0", "MPL-2.0": "Mozilla Public License, Version 2.0" };

const lock = JSON.parse(readFileSync(join(webDir, "package-lock.json"), "utf8"));
const paths = Object.keys(lock.packages ?? {})
  .filter((path) => path !== "" && !lock.packages[path].dev && !lock.packages[path].devOptional)
  .filter((path) => existsSync(join(webDir, path, "package.json")))
  .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

const licenseFile = (dir) => {
  const name = readdirSync(dir)
    .filter((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f))
    .sort()[0];
  return name ? readFileSync(join(dir, name), "utf8").replace(/\r\n?/g, "\n") : "";
};
// "Copyright 2017 A", "Copyright (c) A", "© 2020 A"; not the terms' "copyright notice" lines.
const isCopyrightLine = (line) =>
  /^\s*(?:copyright\s*(?:\(c\)|©)?|©)\s*(?:\d{4}|\(c\)|©)/i.test(line) ||
  /^\s*copyright\s*(?:\(c\)|©)\s+\S/i.test(line);
const personOf = (author) => (typeof author === "string" ? author : author?.name ?? "");

const packages = [];
const licenseTexts = new Map();  // licence -> the shortest text of a package under just that one
for (const path of paths) {
  const dir = join(webDir, path);
  const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  let license = typeof meta.license === "string" ? meta.license : meta.license?.type;
  if (!license && Array.isArray(meta.licenses)) {
    license = meta.licenses.map((l) => l.type ?? l).join(" OR ");
  }
  if (!license) throw new Error(`${path}: no licence in its package.json`);
  const text = licenseFile(dir);
  const lines = text.split("\n");
  let holders = [...new Set(lines.filter(isCopyrightLine).map((l) => l.trim()))];
  if (holders.length === 0) holders = [personOf(meta.author) || `the ${meta.name} authors`];
  const expression = license.replace(/[()]/g, "").replace(/ OR /g, " or ").replace(/ AND /g, " and ");
  packages.push({ path, name: meta.name, version: meta.version, holders, expression });
  const atoms = expression.split(/ (?:or|and) /);
  if (atoms.length === 1 && text && !commonLicenses[expression]) {
    // The licence's terms: the file without its copyright lines and leading title.
    const body = lines.filter((l) => !isCopyrightLine(l)).join("\n").trim()
      .replace(/^#*\s*(the )?[\w .-]*licen[cs]e( \(\w+\))?\s*\n+/i, "");
    const known = licenseTexts.get(expression);
    if (known === undefined || body.length < known.length) licenseTexts.set(expression, body);
  }
}

const field = (text) =>
  text.split("\n").map((l) => (l.trim() === "" ? " ." : ` ${l.trimEnd()}`)).join("\n");
const out = [
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n" +
    "Upstream-Name: Pellix\n" +
    "Upstream-Contact: Pellix <desktop@pellix.io>\n" +
    "Source: https://pellix.io\n",
  "Files: *\nCopyright: Pellix\nLicense: proprietary\n" +
    field("This program is proprietary software of Pellix; all rights reserved.\n" +
      "Its pages include the free software packages listed below, each under its\nown licence.") + "\n",
];
const used = new Set();
for (const p of packages) {
  out.push(`Files: ${join("web", p.path)}/*\nCopyright: ${p.holders.join("\n ")}\nLicense: ${p.expression}\n` +
    `Comment: ${p.name} ${p.version}\n`);
  for (const atom of p.expression.split(/ (?:or|and) /)) used.add(atom);
}
for (const license of [...used].sort()) {
  if (commonLicenses[license]) {
    out.push(`License: ${license}\n` + field(`On Debian systems, the complete text of the ${commonLicenses[license]}\n` +
      `can be found in "/usr/share/common-licenses/${license}".`) + "\n");
  } else if (licenseTexts.has(license)) {
    out.push(`License: ${license}\n${field(licenseTexts.get(license))}\n`);
  } else {
    throw new Error(`no text for the licence ${license}: no package under it alone has a licence file`);
  }
}
writeFileSync(output, out.join("\n"));
