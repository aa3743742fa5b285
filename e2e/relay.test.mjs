// Support across the internet, the whole road on loopback in a real browser: a coturn node of the
// test's own (TLS), the development portal placing the session on it, the engineer's console
// asking for a support code and waiting on the relay with its viewer, and the agent: the customer
// types the code and allows in the agent's own window, the viewer's canvas shows the screen, and the
// customer's Stop ends it on both sides.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";
import { after, before, test } from "node:test";
import * as harness from "./live_harness.mjs";
import { canvasPixels, canvasShows, run, viewerAddress } from "./live_harness.mjs";
import { BIN, ROOT, assertClean, launchBrowser, openPage, startAgent, startPortal, tempDir, waitFor, waitForView } from "./support.mjs";

const WIDTH = 640;
const HEIGHT = 480;
const RED = [255, 0, 0];
const BLUE = [0, 0, 255];
let browser;
let portal;
let dir;
let xvfb;
let relay;
let trusted;
const cleanups = [];

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => {
      socket.end();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

// TLS on 443, as customers' networks allow, where the test may bind it; a free port elsewhere.
async function relayPort() {
  if (process.getuid?.() === 0 && !(await listening(443))) return 443;
  return freePort();
}

before(async () => {
  dir = tempDir("relay");
  xvfb = await harness.startXvfb(WIDTH, HEIGHT);
  const port = await relayPort();
  const relayDir = join(dir, "relay");
  const proc = spawn(join(ROOT, "scripts/relay-node"), [relayDir, String(port), "relay.varnolt.test"],
    { stdio: ["ignore", "ignore", "pipe"] });
  let relayErr = "";
  proc.stderr.on("data", (d) => (relayErr += d));
  relay = { proc, port, dir: relayDir };
  await waitFor("the relay", async () => {
    if (proc.exitCode !== null) throw new Error(`the relay did not start: ${relayErr}`);
    return listening(port);
  });
  portal = await startPortal(join(dir, "portal-dir"), ["--engineer-secret-file", join(dir, "engineer.secret"),
    "--relay", `127.0.0.1:${port},tls-name=relay.varnolt.test,secret-file=${join(relayDir, "relay.secret")}`]);
  // Both ends trust the portal's and the relay's certificates for this test only.
  trusted = join(dir, "trusted.pem");
  writeFileSync(trusted, readFileSync(portal.certFile, "utf8") + readFileSync(join(relayDir, "relay.pem"), "utf8"));
  browser = await launchBrowser();
}, { timeout: 60000 });

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
  await portal?.child.stop();
  relay?.proc.kill("SIGTERM");
  xvfb?.proc.kill("SIGTERM");
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("code, join, Allow in the window, the screen on the engineer's canvas through the relay, Stop ends both sides",
  { timeout: 150000 }, async () => {
    const ctx = { dir, display: xvfb.display, width: WIDTH, height: HEIGHT };
    await harness.paintRoot(ctx, "halves", (x) => x < WIDTH / 2, "#ff0000", "#0000ff");

    const keyFile = join(dir, "engineer.key");
    const keygen = run(join(BIN, "varnolt-engineer"), ["keygen-engineer", "--key-file", keyFile]);
    assert.equal((await keygen.exited).code, 0, keygen.err);
    const urlFile = join(dir, "viewer.url");
    const tool = run(join(BIN, "varnolt-engineer"), ["support", "--portal", portal.url, "--ca-file", trusted,
      "--portal-public-key", portal.publicKey, "--secret-file", join(dir, "engineer.secret"), "--key-file", keyFile,
      "--subject", "ana@portal", "--case", "C-2024", "--company", "Acme Ltd", "--capability", "control", "--view", "--url-file", urlFile]);
    cleanups.push(async () => {
      if (tool.proc.exitCode === null) tool.proc.kill("SIGKILL");
    });
    const code = await waitFor("the support code", () => {
      if (tool.proc.exitCode !== null) throw new Error(`the console ended early: ${tool.out} ${tool.err}`);
      const m = /engineer: support code (\d{3} \d{3} \d{3}) for case C-2024/.exec(tool.out);
      return m ? m[1] : "";
    }, 30000);

    // The customer's side, in the agent's own window.
    mkdirSync(join(dir, "customer"), { recursive: true });
    const agent = await startAgent(join(dir, "customer"), portal, { DISPLAY: xvfb.display, CURL_CA_BUNDLE: trusted });
    cleanups.push(() => agent.child.stop("SIGKILL"));
    const { page: windowPage, watch: windowWatch } = await openPage(browser);
    await windowPage.goto(agent.url);
    await waitForView(windowPage, "terms");
    await windowPage.check("#agree");
    await windowPage.click("#btn-continue");
    await waitForView(windowPage, "code");
    await windowPage.fill("#code", code);
    await windowPage.click("#btn-join");
    await waitForView(windowPage, "request", 30000);
    assert.equal(await windowPage.locator("#request-subject").innerText(), "ana@portal");
    assert.equal(await windowPage.locator("#request-remote").innerText(), "relay relay.varnolt.test");
    assert.ok(await windowPage.locator("#btn-allow-control").isVisible(), "a control code offers control");
    await windowPage.click("#btn-allow");
    await waitFor("connected in the window", async () => (await agent.api("GET", "/api/state")).session === "connected",
      30000);

    // The engineer's viewer.
    const url = await viewerAddress(tool, urlFile);
    const { page, watch } = await openPage(browser, { viewport: { width: 1000, height: 700 } });
    await page.goto(url);
    await waitFor("live", async () => (await page.locator("#status").innerText()) === "live", 30000);
    await waitFor("the first picture", async () => Number(await page.getAttribute("#screen", "data-updates")) >= 1);
    assert.ok(await canvasShows(page, [[80, 80, RED], [240, 400, RED], [400, 80, BLUE], [600, 440, BLUE]]),
      `the canvas shows the screen: ${JSON.stringify(await canvasPixels(page, [[80, 80], [240, 400], [400, 80], [600, 440]]))}`);
    // A change reaches the canvas through the relay too.
    await harness.paintRoot(ctx, "swapped", (x) => x >= WIDTH / 2, "#ff0000", "#0000ff");
    await waitFor("the change on the canvas", () => canvasShows(page, [[80, 80, BLUE], [600, 440, RED]]), 15000);
    assert.match(agent.child.err, /main: connected to ana@portal through relay\.varnolt\.test/);

    // The customer's Stop ends the session on both sides.
    await agent.api("POST", "/api/stop", {});
    await waitFor("ended in the viewer", async () => (await page.locator("#status").innerText()).startsWith("ended"));
    assert.equal(await page.locator("#status").innerText(), "ended: the customer ended the session");
    const { code: exit } = await tool.exited;
    assert.equal(exit, 0, `${tool.out}\n${tool.err}`);
    await assertClean(page, watch);
    await assertClean(windowPage, windowWatch);
  });
