// The bridge as a real browser sees it: Debian's Chromium, headless, opens a
// page served from the configured web origin (the reference service), whose
// script opens a session, asks for the catalogue and a flight, prepares the
// sample media and follows the snapshot to "completed" with fetch. Every
// request goes through the browser's CORS checks, preflights included.
//
// Usage: node browser_test.mjs --harness PATH

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = '/usr/bin/chromium';
const TRANSFER_TIMEOUT_MS = 120_000;

function harnessPath() {
  const at = process.argv.indexOf('--harness');
  if (at < 0 || !process.argv[at + 1]) throw new Error('usage: browser_test.mjs --harness PATH');
  return process.argv[at + 1];
}

// Starts the reference service and the harness; resolves with the stack's
// description once both serve.
async function startStack(workdir) {
  const stack = spawn(
    'python3',
    [join(here, 'stack.py'), '--harness', harnessPath(), '--workdir', workdir, '--watch-stdin'],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: stack.stdout });
  const exited = once(stack, 'exit').then(([code]) => {
    throw new Error(`stack exited with ${code} before it was ready`);
  });
  const firstLine = once(lines, 'line').then(([line]) => JSON.parse(line));
  const timeout = new Promise((_, reject) =>
    setTimeout(() => reject(new Error('stack did not start in 60 s')), 60_000).unref(),
  );
  try {
    return { stack, info: await Promise.race([firstLine, exited, timeout]) };
  } catch (error) {
    stack.kill('SIGKILL');
    throw error;
  }
}

async function stopStack(stack) {
  if (stack.exitCode !== null || stack.signalCode !== null) return;
  const exited = once(stack, 'exit');
  stack.stdin.end();
  stack.kill('SIGTERM');
  const timer = setTimeout(() => stack.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

async function main() {
  const workdir = mkdtempSync(join(tmpdir(), 'tessel-browser-'));
  const profile = mkdtempSync(join(tmpdir(), 'tessel-chromium-'));
  let stack;
  let context;
  try {
    const started = await startStack(workdir);
    stack = started.stack;
    const { info } = started;
    const selection = JSON.parse(readFileSync(info.selection, 'utf8'));

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    const page = await context.newPage();
    const failedRequests = [];
    page.on('requestfailed', (request) =>
      failedRequests.push(`${request.method()} ${request.url()}: ${request.failure()?.errorText}`),
    );

    await page.goto(`${info.origin}/browser.html`);
    const result = await page.evaluate(
      (args) => window.runTransfer(args),
      {
        pairingKey: info.pairingKey,
        fileIds: selection.files.map((f) => f.id),
        timeoutMs: TRANSFER_TIMEOUT_MS,
      },
    );

    const problems = [];
    if (!result.ok) problems.push(`page reported failure: ${result.error ?? result.transfer?.status}`);
    if (failedRequests.length) problems.push(`requests failed: ${failedRequests.join('; ')}`);
    if (result.ok) {
      const { transfer } = result;
      for (const medium of transfer.files) {
        const sent = readFileSync(join(info.fixture, medium.name));
        const got = readFileSync(join(info.storage, 'objects', transfer.id, medium.id));
        if (!sent.equals(got)) problems.push(`${medium.name} differs at the service`);
      }
      if (transfer.files.length !== selection.files.length) problems.push('not every medium was transferred');
    }
    console.log(result.steps.map((s) => `  ${s}`).join('\n'));
    if (problems.length) {
      console.error(problems.join('\n'));
      console.log('0 passed, 1 failed');
      process.exitCode = 1;
    } else {
      console.log('1 passed, 0 failed');
    }
  } finally {
    if (context) await context.close().catch(() => {});
    if (stack) await stopStack(stack);
    rmSync(workdir, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
