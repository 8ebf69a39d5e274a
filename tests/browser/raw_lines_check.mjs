// The page's own envelope (view/web/raw_lines.js) on a message of raw lines: reads the message
// from IN, writes what the page draws from (line records and the raw record) to OUT. Run by
// ViewPageEnvelope (ctest), which compares it with what the tool makes itself.
//   node raw_lines_check.mjs RAW_LINES_JS IN OUT
//
// The page's scripts are ES modules named .js, which a browser takes as modules and node before
// 22 takes as CommonJS: they are imported from a copy beside a package.json that says "module".

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [script, input, output] = process.argv.slice(2);
const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'page-modules-'));
try {
  for (const name of fs.readdirSync(path.dirname(script)).filter((n) => n.endsWith('.js')))
    fs.copyFileSync(path.join(path.dirname(script), name), path.join(copy, name));
  fs.writeFileSync(path.join(copy, 'package.json'), '{"type": "module"}\n');
  const { expandRawLines } = await import(pathToFileURL(path.join(copy, path.basename(script))).href);
  const bytes = fs.readFileSync(input);
  const message = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  fs.writeFileSync(output, Buffer.from(expandRawLines(message)));
} finally {
  fs.rmSync(copy, { recursive: true, force: true });
}
