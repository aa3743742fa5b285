// Support across the internet, the whole road on loopback in a real browser: a coturn node of the
// test's own (TLS), the development portal placing the session on it, the engineer's console
// asking for a support code and waiting on the relay with its viewer, and the agent: the customer
// types the code and allows in the agent's own window, the viewer's canvas shows the screen, and the
// customer's Stop ends it on both sides.
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import * as harness from "./live_harness.mjs";
import { canvasPixels, canvasShows, viewerAddress } from "./live_harness.mjs";
import { startRelay, startRelayPortal, supportConsole } from "./relay_harness.mjs";
import { assertClean, launchBrowser, openPage, startAgent, tempDir, waitFor, waitForView } from "./support.mjs";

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
let engineerSecret;
const cleanups = [];

before(async () => {
  dir = tempDir("relay");
  xvfb = await harness.startXvfb(WIDTH, HEIGHT);
  relay = await startRelay(join(dir, "relay"));
  // Both ends trust the portal's and the relay's certificates for this test only.
  ({ portal, trusted, engineerSecret } = await startRelayPortal(dir, relay));
  browser = await launchBrowser();
}, { timeout: 60000 });

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
  await portal?.child.stop();
  relay?.stop();
  xvfb?.proc.kill("SIGTERM");
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("code, join, Allow in the window, the screen on the engineer's canvas through the relay, Stop ends both sides",
  { timeout: 150000 }, async () => {
    const ctx = { dir, display: xvfb.display, width: WIDTH, height: HEIGHT };
    await harness.paintRoot(ctx, "halves", (x) => x < WIDTH / 2, "#ff0000", "#0000ff");

    const { tool, urlFile, code } = await supportConsole({ portal, trusted, engineerSecret, cleanups }, dir);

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
