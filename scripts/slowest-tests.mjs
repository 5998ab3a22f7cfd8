#!/usr/bin/env node
// Prints the slowest tests of one suite from its report: a ctest log (the
// "Test #n: name ... 1.23 sec" lines) or a Vitest JSON report. A suite that
// did not run (no report) prints nothing.
// Usage: scripts/slowest-tests.mjs TITLE REPORT [COUNT]
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

const [title, report, count = "10"] = process.argv.slice(2);
if (!title || !report) {
  console.error("usage: slowest-tests.mjs TITLE REPORT [COUNT]");
  process.exit(2);
}
if (!existsSync(report)) process.exit(0);
const text = readFileSync(report, "utf8");

const rows = [];
if (report.endsWith(".json")) {
  const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
  const parsed = JSON.parse(text);
  for (const file of parsed.testResults ?? []) {
    for (const t of file.assertionResults ?? []) {
      rows.push({ seconds: (t.duration ?? 0) / 1000, name: `${path.relative(root, file.name)} > ${t.fullName}`, status: t.status });
    }
  }
} else {
  for (const m of text.matchAll(/^\s*\d+\/\d+ Test +#\d+: (\S+) [ .]*(\**[^\d]*?)\s*([\d.]+) sec$/gm)) {
    rows.push({ seconds: Number(m[3]), name: m[1], status: m[2].replace(/^\*+/, "").trim().toLowerCase() });
  }
}

rows.sort((a, b) => b.seconds - a.seconds);
console.log(`test-all: slowest ${title} tests`);
for (const r of rows.slice(0, Number(count))) {
  const status = r.status && r.status !== "passed" ? ` (${r.status})` : "";
  console.log(`${r.seconds.toFixed(1).padStart(8)} s  ${r.name}${status}`);
}
