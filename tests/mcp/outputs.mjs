// Checks every tool result against what the tool list promised: the input
// and output schemas compile under strict Ajv in both JSON Schema dialects
// a client may assume (draft-07 and 2020-12), every structuredContent
// validates against its tool's outputSchema, and the text block carries the
// same JSON after the human summary.
import assert from 'node:assert/strict';
import Ajv from 'ajv';
import Ajv2020 from 'ajv/dist/2020.js';

// Lists the tools of `client` and makes its callTool check every result.
// Returns the tools and the set of tool names whose structured content was
// checked so far.
export async function checkOutputs(client) {
  const { tools } = await client.listTools();
  const validators = new Map();
  for (const Dialect of [Ajv, Ajv2020]) {
    const ajv = new Dialect({ strict: true, allErrors: true });
    for (const t of tools) {
      assert.doesNotThrow(() => ajv.compile(t.inputSchema), `${t.name} inputSchema`);
      assert.equal(t.outputSchema?.type, 'object', `${t.name} declares an object outputSchema`);
      const v = ajv.compile(t.outputSchema);
      validators.set(t.name, [...(validators.get(t.name) ?? []), { ajv, v }]);
    }
  }

  const checked = new Set();
  const callTool = client.callTool.bind(client);
  client.callTool = async (params, ...rest) => {
    const result = await callTool(params, ...rest);
    if (result.structuredContent === undefined) {
      assert.equal(result.isError, true, `${params.name} answered neither a record nor an error`);
      return result;
    }
    for (const { ajv, v } of validators.get(params.name)) {
      assert.ok(v(result.structuredContent),
        `${params.name}: ${ajv.errorsText(v.errors)}\n${JSON.stringify(result.structuredContent)}`);
    }
    assert.equal(result.content.length, 1);
    const text = result.content[0].text;
    // The JSON follows the last blank line (indented JSON holds none), or
    // stands alone.
    const gap = text.lastIndexOf('\n\n{');
    const at = gap >= 0 ? gap + 2 : 0;
    assert.deepEqual(JSON.parse(text.slice(at)), result.structuredContent, params.name);
    checked.add(params.name);
    return result;
  };
  return { tools, checked };
}
