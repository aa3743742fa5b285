// What the relayed road's browser test and its benchmark share: a coturn node of the run's own on
// TLS (scripts/relay-node), the development portal placing sessions on it, the bundle of both
// certificates the two ends trust, and the engineer's console asking for a support code and waiting
// on the relay with its viewer.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";
import { run } from "./live_harness.mjs";
import { BIN, ROOT, startPortal, waitFor } from "./support.mjs";

export const RELAY_NAME = "relay.varnolt.test";

export function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

// TLS on 443, as customers' networks allow, where the run may bind it; a free port elsewhere.
export async function relayPort() {
  if (process.getuid?.() === 0 && !(await listening(443))) return 443;
  return freePort();
}

// A coturn node of the run's own in dir (its configuration, certificate and secret written there),
// listening once this returns. stop() ends it.
export async function startRelay(dir, name = RELAY_NAME) {
  const port = await relayPort();
  const proc = spawn(join(ROOT, "scripts/relay-node"), [dir, String(port), name], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  await waitFor("the relay", async () => {
    if (proc.exitCode !== null) throw new Error(`the relay did not start: ${err}`);
    return listening(port);
  });
  return {
    proc, port, dir, name, secretFile: join(dir, "relay.secret"), certFile: join(dir, "relay.pem"),
    stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
    },
  };
}

// The development portal in dir, placing sessions on the relay, with the engineers' shared secret
// in dir/engineer.secret; trusted is the bundle of the portal's and the relay's certificates that
// both ends are given (CURL_CA_BUNDLE for the agent, --ca-file for the console).
export async function startRelayPortal(dir, relay) {
  const engineerSecret = join(dir, "engineer.secret");
  const portal = await startPortal(join(dir, "portal-dir"), ["--engineer-secret-file", engineerSecret,
    "--relay", `127.0.0.1:${relay.port},tls-name=${relay.name},secret-file=${relay.secretFile}`]);
  const trusted = join(dir, "trusted.pem");
  writeFileSync(trusted, readFileSync(portal.certFile, "utf8") + readFileSync(relay.certFile, "utf8"));
  return { portal, trusted, engineerSecret };
}

// The engineer's console: a fresh key in dir, support asking the portal for a code for the case
// and waiting on the relay, the viewer's address written to urlFile once the customer allows.
// ctx: { portal, trusted, engineerSecret, cleanups }. Resolves once the console has printed the code.
export async function supportConsole(ctx, dir, { subject = "ana@portal", caseNumber = "C-2024", capability = "control" } = {}) {
  const keyFile = join(dir, "engineer.key");
  const keygen = run(join(BIN, "varnolt-engineer"), ["keygen-engineer", "--key-file", keyFile]);
  assert.equal((await keygen.exited).code, 0, keygen.err);
  const urlFile = join(dir, "viewer.url");
  const tool = run(join(BIN, "varnolt-engineer"), ["support", "--portal", ctx.portal.url, "--ca-file", ctx.trusted,
    "--portal-public-key", ctx.portal.publicKey, "--secret-file", ctx.engineerSecret, "--key-file", keyFile,
    "--subject", subject, "--case", caseNumber, "--company", "Acme Ltd", "--capability", capability,
    "--view", "--url-file", urlFile]);
  ctx.cleanups.push(async () => {
    if (tool.proc.exitCode === null) tool.proc.kill("SIGKILL");
  });
  const pattern = new RegExp(`engineer: support code (\\d{3} \\d{3} \\d{3}) for case ${caseNumber}`);
  const code = await waitFor("the support code", () => {
    if (tool.proc.exitCode !== null) throw new Error(`the console ended early: ${tool.out} ${tool.err}`);
    const m = pattern.exec(tool.out);
    return m ? m[1] : "";
  }, 30000);
  return { tool, urlFile, code };
}
