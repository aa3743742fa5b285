// An engineer's live view in a real browser: the agent shares an Xvfb screen over the live channel,
// the development portal's viewer shows it in Chromium, changes reach the canvas, the customer's Stop
// ends it, and a view-only session's input is dropped by the agent.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import * as harness from "./live_harness.mjs";
import { answer, canvasPixels, canvasShows, viewerAddress } from "./live_harness.mjs";
import { ROOT, assertClean, axeViolations, launchBrowser, openPage, startPortal, tempDir, waitFor } from "./support.mjs";

const WIDTH = 640;
const HEIGHT = 480;
let browser;
let portal;
let dir;
let xvfb;
const cleanups = [];
let ctx;
const paintRoot = (...args) => harness.paintRoot(ctx, ...args);
const serviceAgent = (name) => harness.serviceAgent(ctx, name);
const engineerView = (agentDir, port) => harness.engineerView(ctx, agentDir, port);

const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];

before(async () => {
  dir = tempDir("live");
  xvfb = await harness.startXvfb(WIDTH, HEIGHT);
  browser = await launchBrowser();
  portal = await startPortal(join(dir, "portal-dir"));
  ctx = { dir, portal, cleanups, display: xvfb.display, width: WIDTH, height: HEIGHT };
}, { timeout: 60000 });

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
  await portal?.child.stop();
  xvfb?.proc.kill("SIGTERM");
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("the engineer sees the customer's screen and its changes; the customer's Stop ends the view; input of a view-only session is dropped",
  { timeout: 150000 }, async () => {
    // Left half red, right half blue.
    await paintRoot("halves", (x) => x < WIDTH / 2, "#ff0000", "#0000ff");
    const { agent, port, agentDir } = await serviceAgent("view");
    const { tool, urlFile } = await engineerView(agentDir, port);
    await answer(agent, tool, "allow");

    const url = await viewerAddress(tool, urlFile);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{64}$/);
    await waitFor("the viewer's address printed", () => tool.out.includes(`viewer: ${url}\n`));

    const { page, watch } = await openPage(browser, { viewport: { width: 1000, height: 700 } });
    await page.goto(url);
    await waitFor("live", async () => (await page.locator("#status").innerText()) === "live");
    await waitFor("the first picture", async () => Number(await page.getAttribute("#screen", "data-updates")) >= 1);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("screen").width, document.getElementById("screen").height]),
      [WIDTH, HEIGHT]);
    assert.ok(await canvasShows(page, [[80, 80, RED], [240, 400, RED], [400, 80, BLUE], [600, 440, BLUE]]),
      `the canvas shows the screen: ${JSON.stringify(await canvasPixels(page, [[80, 80], [240, 400], [400, 80], [600, 440]]))}`);
    // The customer's pointer, sent beside the picture, drawn over it where Xvfb keeps it (the
    // screen's middle); the picture under it is the screen's own.
    await waitFor("the pointer over the picture", async () => (await page.getAttribute("#pointer", "data-x")) !== null);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("pointer").dataset.x, document.getElementById("pointer").dataset.y]),
      [String(WIDTH / 2), String(HEIGHT / 2)]);
    const pointerPixels = await page.evaluate(() => {
      const overlay = document.getElementById("pointer").getContext("2d");
      const near = overlay.getImageData(300, 220, 40, 40).data;
      const far = overlay.getImageData(40, 40, 40, 40).data;
      const opaque = (d) => d.filter((_, i) => i % 4 === 3 && d[i] > 0).length;
      return [opaque(near), opaque(far)];
    });
    assert.ok(pointerPixels[0] > 10 && pointerPixels[1] === 0, `pointer pixels near and far: ${pointerPixels}`);
    assert.ok(await canvasShows(page, [[WIDTH / 2 - 4, HEIGHT / 2 - 4, RED]]), "no pointer in the picture itself");
    await assertClean(page, watch);
    assert.deepEqual(await axeViolations(page), [], "accessibility of the viewer");

    // A green block over the top left quarter, the rest blue: only the change travels, and the
    // canvas shows it over what it had.
    await paintRoot("block", (x, y) => x < WIDTH / 2 && y < HEIGHT / 2, "#00ff00", "#0000ff");
    await waitFor("the change on the canvas",
      () => canvasShows(page, [[80, 80, GREEN], [240, 200, GREEN], [80, 400, BLUE], [600, 440, BLUE], [400, 80, BLUE]]),
      15000);

    // A scrolled screen: the agent sends the part that moved as a copy within the canvas and only the
    // uncovered rows as pictures. The content: bands of 40 rows, with each row's number written in
    // binary down the left edge (so every row there differs from every other, as text does).
    const scrolled = (scroll) => (x, y) => {
      const row = y + scroll;
      return x < 63 ? ((row >> Math.floor(x / 7)) & 1) === 1 : Math.floor(row / 40) % 2 === 0;
    };
    await paintRoot("text", scrolled(0), "#ff0000", "#0000ff");
    // Points 10 rows from the bands' edges and inside a tile; scrolled up by 20 rows each lands in the
    // other band, the last one in the rows the scroll uncovers.
    const points = [30, 110, 190, 270, 350, 470];
    const bands = (scroll) => points.map((y) => [360, y, Math.floor((y + scroll) / 40) % 2 === 0 ? RED : BLUE]);
    await waitFor("the bands on the canvas", () => canvasShows(page, bands(0)), 15000);
    const copiesBefore = Number(await page.getAttribute("#screen", "data-copies"));
    await paintRoot("text-scrolled", scrolled(20), "#ff0000", "#0000ff");
    await waitFor("the scrolled bands on the canvas", () => canvasShows(page, bands(20)), 15000);
    assert.ok(Number(await page.getAttribute("#screen", "data-copies")) > copiesBefore, "the scroll came as a copy");
    // The copied part is right to the row: the binary row numbers read back from the canvas.
    const rowsShown = await page.evaluate(() => {
      const ctx = document.getElementById("screen").getContext("2d");
      const rows = [];
      for (const y of [5, 101, 237, 333, 458]) {
        let row = 0;
        for (let bit = 0; bit < 9; bit++) if (ctx.getImageData(bit * 7 + 3, y, 1, 1).data[0] > 128) row |= 1 << bit;
        rows.push(row);
      }
      return rows;
    });
    assert.deepEqual(rowsShown, [25, 121, 257, 353, 478]);
    // The green block again, for the second viewer below.
    await paintRoot("block-again", (x, y) => x < WIDTH / 2 && y < HEIGHT / 2, "#00ff00", "#0000ff");
    await waitFor("the block again", () => canvasShows(page, [[80, 80, GREEN], [80, 400, BLUE], [600, 440, BLUE]]), 15000);

    // Input over the canvas goes to the agent, which drops it: the customer allowed viewing only.
    const box = await page.locator("#screen").boundingBox();
    await page.mouse.move(box.x + box.width / 4, box.y + box.height / 4);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.wheel(0, 100);
    await page.keyboard.press("KeyA");

    await assertClean(page, watch);

    // The viewer leaves and another comes: the tool pauses the agent, then resumes it for the new
    // page, which starts from a whole picture. The channel keeps its order, so once that picture is
    // painted the agent has had the input above.
    await page.context().close();
    const again = await viewerAgain(url);
    await waitFor("the whole picture for the new viewer",
      () => canvasShows(again.page, [[80, 80, GREEN], [80, 400, BLUE], [600, 440, BLUE]]));

    // The customer's Stop ends the channel; the page says so and the tool exits 0.
    await agent.api("POST", "/api/stop", {});
    await waitFor("ended", async () => (await again.page.locator("#status").innerText()).startsWith("ended"));
    assert.equal(await again.page.locator("#status").innerText(), "ended: the customer ended the session");
    const { code } = await tool.exited;
    assert.equal(code, 0, `${tool.out}\n${tool.err}`);
    assert.match(tool.out, /live: ended: the customer ended the session\n/);
    await assertClean(again.page, again.watch);

    // A move, a button down and up, a wheel turn, a key down and up at least.
    const dropped = await waitFor("the end of the live session in the agent's log", () => {
      const m = /audit: live_end map\[input_dropped:(\d+) /.exec(agent.child.err);
      return m ? Number(m[1]) : 0;
    });
    assert.ok(dropped >= 6, `input dropped: ${dropped}\n${agent.child.err}`);
  });

// A new page on the viewer's address once the previous one has gone: while the tool still serves
// the old one, a new page is turned away (one viewer at a time) and tries again.
async function viewerAgain(url) {
  for (let attempt = 0; ; attempt++) {
    const { page, watch } = await openPage(browser);
    await page.goto(url);
    const status = await waitFor("live or refused", async () => {
      const s = await page.locator("#status").innerText();
      return s === "live" || s.startsWith("ended") ? s : "";
    });
    if (status === "live") {
      await waitFor("a picture", async () => Number(await page.getAttribute("#screen", "data-updates")) >= 1);
      return { page, watch };
    }
    await page.context().close();
    if (attempt === 20) throw new Error(`the viewer stayed taken: ${status}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test("the engineer's Ctrl-C ends the view: the page is told and the tool exits 0", { timeout: 90000 }, async () => {
  await paintRoot("halves-again", (x) => x < WIDTH / 2, "#ff0000", "#0000ff");
  const { agent, port, agentDir } = await serviceAgent("interrupt");
  const { tool, urlFile } = await engineerView(agentDir, port);
  await answer(agent, tool, "control");
  const url = await viewerAddress(tool, urlFile);
  const { page, watch } = await openPage(browser);
  await page.goto(url);
  await waitFor("the first picture", async () => Number(await page.getAttribute("#screen", "data-updates")) >= 1);
  assert.equal(await page.locator("#status").innerText(), "live");

  tool.proc.kill("SIGINT");
  await waitFor("ended", async () => (await page.locator("#status").innerText()).startsWith("ended"));
  assert.equal(await page.locator("#status").innerText(), "ended: stopped by the engineer");
  const { code } = await tool.exited;
  assert.equal(code, 0, `${tool.out}\n${tool.err}`);
  await assertClean(page, watch);
  await waitFor("the end of the live session in the agent's log",
    () => /audit: live_end map\[input_dropped:\d+ remote:\S+ subject:ana@portal why:ended by the engineer\]/.test(agent.child.err));
});

// The viewer's page on its own, fed updates through a stand-in socket: what it paints, and what it
// refuses before painting anything (the tool checks each update too; this is the page's own guard).
test("the viewer page fills one-colour tiles and refuses updates that paint too much or miss the screen",
  { timeout: 60000 }, async () => {
    const files = join(ROOT, "tools/engineer/viewer");
    // One-colour tiles in the agent's wire form: version 3, flags, width, height, no copies, the tile
    // count, then per tile its place, encoding 1 (palette), one colour as blue, green, red.
    const update = (width, height, full, tiles, [r, g, b] = [10, 200, 30]) => {
      const bytes = Buffer.alloc(12 + tiles.length * 13);
      bytes.writeUInt8(3, 0);
      bytes.writeUInt8(full ? 1 : 0, 1);
      bytes.writeUInt16LE(width, 2);
      bytes.writeUInt16LE(height, 4);
      bytes.writeUInt32LE(tiles.length, 8);
      tiles.forEach(([x, y, w, h], i) => {
        const at = 12 + i * 13;
        [x, y, w, h].forEach((v, k) => bytes.writeUInt16LE(v, at + 2 * k));
        bytes.writeUInt8(1, at + 8);
        bytes.writeUInt8(0, at + 9);
        [b, g, r].forEach((v, k) => bytes.writeUInt8(v, at + 10 + k));
      });
      return [...bytes];
    };
    const viewerPage = async () => {
      const { context, page, watch } = await openPage(browser);
      await context.route("http://127.0.0.1:9/**", (route) => {
        const name = new URL(route.request().url()).pathname.slice(1) || "index.html";
        const type = { "index.html": "text/html", "viewer.js": "text/javascript", "viewer.css": "text/css" }[name];
        if (!type) return route.fulfill({ status: 404 });
        return route.fulfill({ contentType: type, body: readFileSync(join(files, name), "utf8").replaceAll("{{TOKEN}}", "x") });
      });
      await context.addInitScript(() => {
        window.__imageData = 0;
        const Native = window.ImageData;
        window.ImageData = class extends Native {
          constructor(...args) {
            super(...args);
            window.__imageData += 1;
          }
        };
        window.WebSocket = class extends EventTarget {
          static OPEN = 1;
          constructor() {
            super();
            this.readyState = 1;
            window.__socket = this;
          }
          send() {}
          close() { this.readyState = 3; }
        };
      });
      await page.goto("http://127.0.0.1:9/?t=x");
      await page.waitForFunction(() => window.__socket !== undefined);
      return { page, watch };
    };
    const deliver = (page, bytes) => page.evaluate((b) => {
      window.__socket.dispatchEvent(new MessageEvent("message", { data: new Uint8Array(b).buffer }));
    }, bytes);
    const status = (page) => page.locator("#status").innerText();

    {
      const { page, watch } = await viewerPage();
      await deliver(page, update(64, 48, true, [[0, 0, 64, 48]]));
      await deliver(page, update(64, 48, false, [[32, 24, 32, 24]], [200, 0, 100]));
      await waitFor("two updates painted", async () => Number(await page.getAttribute("#screen", "data-updates")) === 2);
      assert.deepEqual(await canvasPixels(page, [[5, 5], [40, 30]]), [[10, 200, 30], [200, 0, 100]]);
      assert.equal(await page.evaluate(() => window.__imageData), 0, "one colour is filled, not made pixel by pixel");
      await assertClean(page, watch);
      await page.context().close();
    }
    // 2,000 tiles of 4096x4096 on the largest frame in 26 KB; and a partial update larger than the
    // screen the page shows.
    const flood = update(16384, 16384, true, Array(2000).fill([0, 0, 4096, 4096]));
    const cases = [
      [[flood], "ended: tiles paint the screen too many times over"],
      [[update(64, 48, true, [[0, 0, 64, 48]]), update(128, 96, false, [[64, 48, 64, 48]])], "ended: update for another screen"],
      [[update(64, 48, false, [[0, 0, 8, 8]])], "ended: update for another screen"],
    ];
    for (const [updates, says] of cases) {
      const { page } = await viewerPage();
      for (const u of updates) await deliver(page, u);
      await waitFor(says, async () => (await status(page)) === says);
      await page.context().close();
    }
  });
