// Prints the conformance suite's results (the results/ directory it writes)
// as a Markdown table: one row per scenario with its checks passed, its
// outcome and, for a scenario that does not pass, why. Exits 1 when a
// scenario fails for a reason not listed here.
//   node table.mjs <results directory>
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

// What this server does not offer, by design: it advertises tools alone.
const fixtureTools = 'calls a fixture tool of the suite (test_*), which this server does not have: ' +
  'answered as an unknown tool (-32602)';
const reasons = {
  'logging-set-level': 'the server does not advertise the logging capability: -32601',
  'completion-complete': 'no prompts or resource templates, so no completions capability: -32601',
  'tools-call-simple-text': fixtureTools,
  'tools-call-image': fixtureTools,
  'tools-call-audio': fixtureTools,
  'tools-call-embedded-resource': fixtureTools,
  'tools-call-mixed-content': fixtureTools,
  'tools-call-with-logging': fixtureTools,
  'tools-call-error': fixtureTools,
  'tools-call-with-progress': fixtureTools,
  'tools-call-sampling': fixtureTools,
  'tools-call-elicitation': fixtureTools,
  'json-schema-2020-12': fixtureTools,
  'elicitation-sep1034-defaults': fixtureTools,
  'elicitation-sep1330-enums': fixtureTools,
  'server-sse-polling': 'asks for server-sent event streams through a fixture tool; the stateless ' +
    'endpoint answers JSON only and GET with 405',
  'server-sse-multiple-streams': 'opens GET event streams; the stateless endpoint answers GET with 405',
  'resources-list': 'the server does not advertise resources: -32601',
  'resources-read-text': 'the server does not advertise resources: -32601',
  'resources-read-binary': 'the server does not advertise resources: -32601',
  'resources-templates-read': 'the server does not advertise resources: -32601',
  'resources-subscribe': 'the server does not advertise resources: -32601',
  'resources-unsubscribe': 'the server does not advertise resources: -32601',
  'prompts-list': 'the server does not advertise prompts: -32601',
  'prompts-get-simple': 'the server does not advertise prompts: -32601',
  'prompts-get-with-args': 'the server does not advertise prompts: -32601',
  'prompts-get-embedded-resource': 'the server does not advertise prompts: -32601',
  'prompts-get-with-image': 'the server does not advertise prompts: -32601',
};

const dir = process.argv[2];
if (!dir || !existsSync(dir)) {
  console.error(`table: no results in ${dir}`);
  process.exit(2);
}
const rows = [];
let unexplained = 0;
for (const entry of readdirSync(dir).sort()) {
  const file = join(dir, entry, 'checks.json');
  if (!existsSync(file)) continue;
  const scenario = entry.replace(/^server-/, '').replace(/-\d{4}-\d{2}-\d{2}T.*$/, '');
  const checks = JSON.parse(readFileSync(file, 'utf8'));
  const failed = checks.filter((c) => c.status === 'FAILURE');
  const passed = checks.filter((c) => c.status === 'SUCCESS').length;
  // Checks that neither passed nor failed (warnings, notes) are shown too.
  const other = checks.filter((c) => c.status !== 'SUCCESS' && c.status !== 'FAILURE');
  const said = (list) => list.map((c) => `${c.id}: ${(c.errorMessage ?? c.status).slice(0, 160)}`)
    .join('; ');
  let outcome = failed.length === 0 ? 'pass' : 'fail';
  let why = '';
  if (failed.length > 0) {
    if (reasons[scenario]) {
      outcome = 'fail (expected)';
      why = `${reasons[scenario]} (suite: ${said(failed)})`;
    } else {
      unexplained++;
      why = said(failed);
    }
  } else if (other.length > 0) {
    outcome = `pass, ${other.map((c) => c.status.toLowerCase()).join(', ')}`;
    why = said(other);
  }
  rows.push([scenario, `${passed}/${checks.length}`, outcome, why.replaceAll('|', '\\|')]);
}
console.log('| scenario | checks passed | outcome | reason |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
process.exit(unexplained === 0 && rows.length > 0 ? 0 : 1);
