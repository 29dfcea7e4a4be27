// Drives the assistant tool server with the protocol's own TypeScript client
// (@modelcontextprotocol/sdk), the way an assistant's host does: it spawns
// the server command given after "--", speaks to it over standard input and
// output, and checks what a host relies on.
//
//   node driver.mjs [--write] [--work DIR] [--seeded PATH=TEXT]... \
//       [--expect-version V] -- COMMAND [ARG]...
//
//   --write           the server offers the writing tools: expect eight
//                     tools and try upload and mkdir (else expect six, and
//                     both unknown)
//   --top NAME        the folder the writing checks store under (a random
//                     name by default), for the caller to look at afterwards
//   --work DIR        an empty local folder for files to upload and
//                     downloads (required)
//   --seeded P=TEXT   a file stored at P with the content TEXT beforehand:
//                     listed, found, read and downloaded
//   --expect-version  the version the server must report
//   --refused TEXT    the server must end before it answers initialize,
//                     TEXT in its standard error (nothing else is tried)
//   --start-fails TEXT --release FILE
//                     the server answers while its rclone starts, and that
//                     rclone exits once FILE exists: a call waiting for it
//                     answers an error result with TEXT, and the server then
//                     ends with "roverevodo: TEXT" (nothing else is tried)
//
// Every successful tool result passes the client's own check against the
// tool's output schema (callTool does it), and every line the server writes
// must parse as JSON-RPC: the client reports anything else through onerror,
// which fails the run. Prints one line per check and a closing
// "N passed, N failed"; the exit status is 0 only when nothing failed.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

function parseArgs(argv) {
  const opts = {
    write: false, work: '', top: '', seeded: [], version: '', refused: '', startFails: '',
    release: '', command: [],
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') {
      opts.command = argv.slice(i + 1);
      break;
    } else if (a === '--write') {
      opts.write = true;
    } else if (a === '--work') {
      opts.work = argv[++i];
    } else if (a === '--top') {
      opts.top = argv[++i];
    } else if (a === '--seeded') {
      const v = argv[++i];
      const eq = v.indexOf('=');
      opts.seeded.push({ path: v.slice(0, eq), text: v.slice(eq + 1) });
    } else if (a === '--expect-version') {
      opts.version = argv[++i];
    } else if (a === '--refused') {
      opts.refused = argv[++i];
    } else if (a === '--start-fails') {
      opts.startFails = argv[++i];
    } else if (a === '--release') {
      opts.release = argv[++i];
    } else {
      throw new Error(`unknown argument ${a}`);
    }
  }
  if (opts.command.length === 0 || !opts.work || !!opts.startFails !== !!opts.release) {
    throw new Error('usage: driver.mjs [--write] --work DIR [--seeded P=TEXT] -- COMMAND...');
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
let passed = 0;
let failed = 0;

function check(name, cond, detail = '') {
  if (cond) {
    passed++;
    console.log(`ok    ${name}`);
  } else {
    failed++;
    console.log(`FAIL  ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function text(result) {
  return result?.content?.[0]?.type === 'text' ? result.content[0].text : undefined;
}

// A successful call: no isError, and the text block is the structured content.
function succeeded(name, result) {
  const ok = result && !result.isError && result.structuredContent !== undefined;
  check(`${name} succeeds`, ok, JSON.stringify(result));
  if (ok) {
    let same = false;
    try {
      same = JSON.stringify(JSON.parse(text(result))) === JSON.stringify(result.structuredContent);
    } catch (e) {
      same = false;
    }
    check(`${name}: the text block is the structured content`, same, text(result));
  }
  return ok ? result.structuredContent : {};
}

function failedWith(name, result, start) {
  const t = text(result);
  check(
    `${name} answers an error result`,
    result?.isError === true && result.structuredContent === undefined &&
      typeof t === 'string' && t.includes(start),
    JSON.stringify(result),
  );
}

async function protocolError(name, promise, code) {
  try {
    const result = await promise;
    check(name, false, `answered ${JSON.stringify(result)}`);
  } catch (e) {
    check(name, e instanceof McpError && e.code === code, String(e));
  }
}

const transportErrors = [];
const [command, ...args] = opts.command;
const transport = new StdioClientTransport({ command, args, env: process.env, stderr: 'pipe' });
let serverStderr = '';
transport.stderr?.on('data', (d) => { serverStderr += d.toString(); });
const client = new Client({ name: 'zumro-mcp-driver', version: '1.0.0' });
client.onerror = (e) => transportErrors.push(String(e));
const closed = new Promise((resolve) => { client.onclose = resolve; });

// A start that fails: before initialize, or while rclone starts.
async function failedStart() {
  if (opts.refused) {
    let connected = false;
    try {
      await client.connect(transport);
      connected = true;
    } catch (e) {
      // The server ended first: what a host sees of a failed start.
    }
    check('the server ends before it answers initialize', !connected);
    await closed;
    check('its standard error says why', serverStderr.includes(opts.refused), serverStderr);
    return;
  }
  await client.connect(transport);
  check('initialize is answered while rclone starts', client.getServerVersion()?.name === 'zumro');
  const { tools } = await client.listTools();
  check('the tools are listed meanwhile', tools.length === 6, JSON.stringify(tools.map((t) => t.name)));
  succeeded('zumro_status meanwhile', await client.callTool({ name: 'zumro_status' }));
  const waiting = client.callTool({ name: 'zumro_list', arguments: {} });
  // The server has read the call once it answers a ping sent after it.
  await client.ping();
  fs.writeFileSync(opts.release, '');
  failedWith('zumro_list waiting for rclone', await waiting, opts.startFails);
  await closed;
  check('the server ends saying why', serverStderr.endsWith(`roverevodo: ${opts.startFails}\n`),
        serverStderr);
  check('every line of the server parsed as JSON-RPC', transportErrors.length === 0,
        transportErrors.join('; '));
}

async function run() {
  await client.connect(transport);

  // What initialize told the client.
  const info = client.getServerVersion();
  check('server name', info?.name === 'zumro', JSON.stringify(info));
  check('server title', info?.title === 'Zumro Cloud Storage', JSON.stringify(info));
  check('server version', opts.version ? info?.version === opts.version : !!info?.version,
        JSON.stringify(info));
  const instructions = client.getInstructions() ?? '';
  check('instructions', instructions.startsWith("Tools for the user's Zumro cloud storage (") &&
        instructions.includes('e.g. "Photos/2024/beach.jpg".') &&
        instructions.endsWith('Use zumro_list or zumro_search to find files before reading them.'),
        instructions);
  const caps = client.getServerCapabilities();
  check('capabilities', caps?.tools?.listChanged === true && caps?.logging !== undefined,
        JSON.stringify(caps));
  await client.ping();
  check('ping', true);
  await client.setLoggingLevel('warning');
  check('logging/setLevel takes a level of the protocol', true);
  await protocolError('logging/setLevel refuses another level',
                      client.setLoggingLevel('verbose'), -32602);

  // The catalogue.
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const want = opts.write
    ? ['zumro_download', 'zumro_list', 'zumro_mkdir', 'zumro_read_text', 'zumro_search',
       'zumro_status', 'zumro_storage', 'zumro_upload']
    : ['zumro_download', 'zumro_list', 'zumro_read_text', 'zumro_search', 'zumro_status',
       'zumro_storage'];
  check(`${want.length} tools in name order`, JSON.stringify(names) === JSON.stringify(want),
        JSON.stringify(names));
  check('every tool has a title, hints and both schemas',
        tools.every((t) => t.title && t.annotations && t.inputSchema?.type === 'object' &&
                    t.outputSchema?.type === 'object'));
  const download = tools.find((t) => t.name === 'zumro_download');
  check('download may replace a file', download?.annotations?.destructiveHint === true,
        JSON.stringify(download?.annotations));
  if (opts.write) {
    const upload = tools.find((t) => t.name === 'zumro_upload');
    check('upload may replace a file', upload?.annotations?.destructiveHint === true,
          JSON.stringify(upload?.annotations));
  }

  // Reading tools that need nothing stored.
  const status = succeeded('zumro_status', await client.callTool({ name: 'zumro_status' }));
  check('zumro_status says whether the app runs', typeof status.app_running === 'boolean',
        JSON.stringify(status));
  const storage = succeeded('zumro_storage', await client.callTool({ name: 'zumro_storage' }));
  check('zumro_storage gives a summary', typeof storage.summary === 'string' &&
        storage.summary.endsWith(' used'), JSON.stringify(storage));
  succeeded('zumro_list of the root', await client.callTool({ name: 'zumro_list', arguments: {} }));

  // Faults.
  for (const [tool, extra] of [['zumro_list', {}], ['zumro_search', { query: 'x' }]]) {
    failedWith(`${tool} of a folder that does not exist`, await client.callTool(
      { name: tool, arguments: { path: 'no-such-folder/below', ...extra } }),
               'folder "no-such-folder/below" not found in Zumro');
  }
  for (const [tool, extra] of [['zumro_read_text', {}],
                               ['zumro_download', { local_dir: opts.work }]]) {
    failedWith(`${tool} of a path with ..`, await client.callTool(
      { name: tool, arguments: { path: '../x', ...extra } }), 'invalid path "../x"');
  }
  failedWith('zumro_read_text without a path',
             await client.callTool({ name: 'zumro_read_text', arguments: {} }),
             'validating "arguments": ');
  failedWith('zumro_status with an argument',
             await client.callTool({ name: 'zumro_status', arguments: { path: 'x' } }),
             'validating "arguments": ');
  await protocolError('an unknown tool is -32602',
                      client.callTool({ name: 'zumro_nothing', arguments: {} }), -32602);
  if (!opts.write) {
    await protocolError('zumro_upload is unknown without writing',
                        client.callTool({ name: 'zumro_upload', arguments: {} }), -32602);
    await protocolError('zumro_mkdir is unknown without writing',
                        client.callTool({ name: 'zumro_mkdir', arguments: { path: 'x' } }),
                        -32602);
  }

  // Files stored beforehand.
  for (const { path: p, text: content } of opts.seeded) {
    const dir = path.posix.dirname(p) === '.' ? '' : path.posix.dirname(p);
    const base = path.posix.basename(p);
    const list = succeeded(`zumro_list ${dir}`,
                           await client.callTool({ name: 'zumro_list', arguments: { path: dir } }));
    const entry = (list.entries ?? []).find((e) => e.path === p);
    check(`${p} is listed with its size`, entry && !entry.is_folder &&
          entry.size_bytes === Buffer.byteLength(content), JSON.stringify(list));
    const found = succeeded(`zumro_search ${base}`, await client.callTool(
      { name: 'zumro_search', arguments: { query: base.toUpperCase() } }));
    check(`${p} is found by its name`, (found.matches ?? []).some((m) => m.path === p),
          JSON.stringify(found));
    const read = succeeded(`zumro_read_text ${p}`, await client.callTool(
      { name: 'zumro_read_text', arguments: { path: p } }));
    check(`${p} reads back`, read.text === content && !read.truncated, JSON.stringify(read));
    const into = fs.mkdtempSync(path.join(opts.work, 'seeded-'));
    const got = succeeded(`zumro_download ${p}`, await client.callTool(
      { name: 'zumro_download', arguments: { path: p, local_dir: into } }));
    check(`${p} is downloaded`, got.to === path.join(into, base) &&
          fs.readFileSync(path.join(into, base), 'utf8') === content, JSON.stringify(got));
    failedWith(`zumro_download ${p} again`, await client.callTool(
      { name: 'zumro_download', arguments: { path: p, local_dir: into } }), 'already exists');
  }

  if (opts.write) {
    const top = opts.top || `mcp-client-${randomBytes(4).toString('hex')}`;
    const local = path.join(opts.work, 'hello.txt');
    const content = 'hello from the client\nzweite Zeile: grüße\n';
    fs.writeFileSync(local, content);

    // No empty folder is kept: a new one is refused, saying so.
    failedWith('zumro_mkdir of a new folder', await client.callTool(
      { name: 'zumro_mkdir', arguments: { path: `${top}/sub/` } }),
               `${top}/sub was not created: Zumro keeps no empty folders.`);
    failedWith(`zumro_list ${top} after it`, await client.callTool(
      { name: 'zumro_list', arguments: { path: top } }), `folder "${top}" not found in Zumro`);
    const root = succeeded('zumro_mkdir of the root', await client.callTool(
      { name: 'zumro_mkdir', arguments: { path: '/' } }));
    check('the root exists', root.path === '', JSON.stringify(root));

    const up = succeeded('zumro_upload', await client.callTool(
      { name: 'zumro_upload', arguments: { local_path: local, path: `${top}/hello.txt` } }));
    check('zumro_upload reports the size', up.size_bytes === Buffer.byteLength(content) &&
          up.to === `${top}/hello.txt`, JSON.stringify(up));
    failedWith('zumro_upload over a stored file', await client.callTool(
      { name: 'zumro_upload', arguments: { local_path: local, path: `${top}/hello.txt` } }),
               'already exists in Zumro; set overwrite to replace it');
    succeeded('zumro_upload with overwrite', await client.callTool(
      { name: 'zumro_upload',
        arguments: { local_path: local, path: `${top}/hello.txt`, overwrite: true } }));
    succeeded('zumro_upload into the new folder', await client.callTool(
      { name: 'zumro_upload', arguments: { local_path: local, path: `${top}/sub/inner.txt` } }));
    const made = succeeded('zumro_mkdir of the folder the upload made', await client.callTool(
      { name: 'zumro_mkdir', arguments: { path: `${top}/sub/` } }));
    check('zumro_mkdir cleans the path', made.path === `${top}/sub`, JSON.stringify(made));
    failedWith('zumro_mkdir of a file', await client.callTool(
      { name: 'zumro_mkdir', arguments: { path: `${top}/hello.txt` } }),
               `${top}/hello.txt is a file in Zumro, not a folder`);

    // A file never takes a folder's place, nor goes below a file.
    for (const overwrite of [false, true]) {
      failedWith(`zumro_upload onto a folder (overwrite ${overwrite})`, await client.callTool(
        { name: 'zumro_upload', arguments: { local_path: local, path: `${top}/sub`, overwrite } }),
                 `${top}/sub is a folder in Zumro; a file cannot replace it`);
    }
    failedWith('zumro_upload below a file', await client.callTool(
      { name: 'zumro_upload',
        arguments: { local_path: local, path: `${top}/hello.txt/child.txt`, overwrite: true } }),
               `${top}/hello.txt is a file in Zumro, so nothing can be stored below it`);
    failedWith('zumro_mkdir below a file', await client.callTool(
      { name: 'zumro_mkdir', arguments: { path: `${top}/hello.txt/sub` } }),
               `${top}/hello.txt is a file in Zumro, so nothing can be stored below it`);
    const inner = succeeded(`zumro_list ${top}/sub`, await client.callTool(
      { name: 'zumro_list', arguments: { path: `${top}/sub` } }));
    check('the folder still holds its file',
          JSON.stringify((inner.entries ?? []).map((e) => [e.path, e.is_folder])) ===
            JSON.stringify([[`${top}/sub/inner.txt`, false]]), JSON.stringify(inner));
    failedWith(`zumro_list of ${top}/hello.txt`, await client.callTool(
      { name: 'zumro_list', arguments: { path: `${top}/hello.txt` } }),
               `${top}/hello.txt is a file in Zumro, not a folder`);

    const list = succeeded(`zumro_list ${top}`, await client.callTool(
      { name: 'zumro_list', arguments: { path: top } }));
    check('the folder lists its folder first, then the file',
          JSON.stringify((list.entries ?? []).map((e) => [e.path, e.is_folder])) ===
            JSON.stringify([[`${top}/sub`, true], [`${top}/hello.txt`, false]]),
          JSON.stringify(list));
    const deep = succeeded(`zumro_list ${top} recursively`, await client.callTool(
      { name: 'zumro_list', arguments: { path: top, recursive: true } }));
    check('the recursive listing holds the inner file',
          (deep.entries ?? []).some((e) => e.path === `${top}/sub/inner.txt`),
          JSON.stringify(deep));

    const found = succeeded('zumro_search', await client.callTool(
      { name: 'zumro_search', arguments: { query: 'INNER', path: top } }));
    check('zumro_search finds the inner file',
          JSON.stringify((found.matches ?? []).map((m) => m.path)) ===
            JSON.stringify([`${top}/sub/inner.txt`]), JSON.stringify(found));

    const read = succeeded('zumro_read_text', await client.callTool(
      { name: 'zumro_read_text', arguments: { path: `${top}/hello.txt` } }));
    check('zumro_read_text gives the text', read.text === content && !read.truncated &&
          read.size_bytes === Buffer.byteLength(content), JSON.stringify(read));
    // "grüße": the ü is cut by a limit one byte into it.
    const cutAt = Buffer.from(content).indexOf(Buffer.from('ü')) + 1;
    const cut = succeeded('zumro_read_text with a small limit', await client.callTool(
      { name: 'zumro_read_text', arguments: { path: `${top}/hello.txt`, max_bytes: cutAt } }));
    check('a character split at the limit is left out',
          cut.truncated === true && cut.text === Buffer.from(content).subarray(0, cutAt - 1).toString(),
          JSON.stringify(cut));

    // A binary file is no text, whole or cut.
    const binary = path.join(opts.work, 'data.bin');
    fs.writeFileSync(binary, Buffer.concat([Buffer.from('abc'), Buffer.from([0xff, 0xfe, 0]),
                                            randomBytes(4096)]));
    succeeded('zumro_upload of a binary file', await client.callTool(
      { name: 'zumro_upload', arguments: { local_path: binary, path: `${top}/data.bin` } }));
    for (const maxBytes of [0, 4, 5, 2]) {
      const r = await client.callTool(
        { name: 'zumro_read_text', arguments: { path: `${top}/data.bin`, max_bytes: maxBytes } });
      if (maxBytes === 2) {
        const head = succeeded('zumro_read_text of a binary file\'s text beginning', r);
        check('its text beginning reads', head.text === 'ab' && head.truncated === true,
              JSON.stringify(head));
      } else {
        failedWith(`zumro_read_text of a binary file (max_bytes ${maxBytes})`, r,
                   `${top}/data.bin is not a text file (use zumro_download instead)`);
      }
    }

    const into = fs.mkdtempSync(path.join(opts.work, 'down-'));
    const down = succeeded('zumro_download', await client.callTool(
      { name: 'zumro_download', arguments: { path: `${top}/hello.txt`, local_dir: into } }));
    check('zumro_download writes the file', down.to === path.join(into, 'hello.txt') &&
          fs.readFileSync(path.join(into, 'hello.txt'), 'utf8') === content, JSON.stringify(down));
    failedWith('zumro_download over a local file', await client.callTool(
      { name: 'zumro_download', arguments: { path: `${top}/hello.txt`, local_dir: into } }),
               'already exists; set overwrite to replace it');
    fs.writeFileSync(path.join(into, 'hello.txt'), 'old');
    succeeded('zumro_download with overwrite', await client.callTool(
      { name: 'zumro_download',
        arguments: { path: `${top}/hello.txt`, local_dir: into, overwrite: true } }));
    check('zumro_download replaced the file',
          fs.readFileSync(path.join(into, 'hello.txt'), 'utf8') === content);

    // Nothing outside local_dir is written: a link there is left as it is.
    const outside = path.join(opts.work, 'outside.txt');
    fs.writeFileSync(outside, 'not to be touched');
    fs.rmSync(path.join(into, 'hello.txt'));
    fs.symlinkSync(outside, path.join(into, 'hello.txt'));
    failedWith('zumro_download with overwrite onto a link', await client.callTool(
      { name: 'zumro_download',
        arguments: { path: `${top}/hello.txt`, local_dir: into, overwrite: true } }),
               `${path.join(into, 'hello.txt')} is a symbolic link; only a regular file is replaced`);
    check('the link and its target are as they were',
          fs.lstatSync(path.join(into, 'hello.txt')).isSymbolicLink() &&
            fs.readFileSync(outside, 'utf8') === 'not to be touched');
    fs.mkdirSync(path.join(into, 'data.bin'));
    failedWith('zumro_download with overwrite onto a folder', await client.callTool(
      { name: 'zumro_download',
        arguments: { path: `${top}/data.bin`, local_dir: into, overwrite: true } }),
               `${path.join(into, 'data.bin')} is a folder; only a regular file is replaced`);
    check('nothing of the downloads is left in local_dir',
          JSON.stringify(fs.readdirSync(into).sort()) === JSON.stringify(['data.bin', 'hello.txt']),
          JSON.stringify(fs.readdirSync(into)));
  }

  await client.close();
  check('every line of the server parsed as JSON-RPC', transportErrors.length === 0,
        transportErrors.join('; '));
}

try {
  await (opts.refused || opts.startFails ? failedStart() : run());
} catch (e) {
  check('the session ran to its end', false, String(e?.stack ?? e));
  try {
    await client.close();
  } catch (closeErr) {
    // The server is gone already.
  }
}
if (failed > 0) console.log(`--- server's standard error\n${serverStderr}`);
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed === 0 ? 0 : 1;
