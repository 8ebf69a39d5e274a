// The page's own envelope (view/web/raw_lines.js) on a message of raw lines: reads the message
// from IN, writes what the page draws from (line records and the raw record) to OUT. Run by
// ViewPageEnvelope (ctest), which compares it with what the tool makes itself.
//   node raw_lines_check.mjs RAW_LINES_JS IN OUT

import fs from 'node:fs';
import { pathToFileURL } from 'node:url';

const [script, input, output] = process.argv.slice(2);
const { expandRawLines } = await import(pathToFileURL(script).href);
const bytes = fs.readFileSync(input);
const message = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
fs.writeFileSync(output, Buffer.from(expandRawLines(message)));
