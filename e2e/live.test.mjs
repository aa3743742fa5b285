// An engineer's live view in a real browser: the agent shares an Xvfb screen over the live channel,
// the development portal's viewer shows it in Chromium, changes reach the canvas, the customer's Stop
// ends it, and a view-only session's input is dropped by the agent.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  BIN, assertClean, axeViolations, launchBrowser, openPage, startAgent, startPortal, tempDir, waitFor,
} from "./support.mjs";

const WIDTH = 640;
const HEIGHT = 480;
let browser;
let portal;
let dir;
let xvfb;
const cleanups = [];

// A child process whose output is kept and whose end can be awaited.
function run(file, args, env = process.env) {
  const child = { out: "", err: "" };
  child.proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.proc.stdout.on("data", (d) => (child.out += d));
  child.proc.stderr.on("data", (d) => (child.err += d));
  child.exited = new Promise((resolve) => {
    child.proc.on("exit", (code, signal) => resolve({ code, signal }));
    child.proc.on("error", (error) => {
      child.err += String(error);
      resolve({ code: -1, signal: null });
    });
  });
  return child;
}

// An Xvfb on a display it picks itself (-displayfd), no TCP, and no reset when its last client
// leaves (the root window keeps the picture set before the agent connects).
async function startXvfb() {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${WIDTH}x${HEIGHT}x24`, "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  let number = "";
  await waitFor("the Xvfb display", () => {
    const chunk = proc.stdio[3].read();
    if (chunk) number += chunk;
    if (proc.exitCode !== null) throw new Error("Xvfb did not start (scripts/setup installs it)");
    return number.includes("\n");
  });
  return { proc, display: `:${number.trim()}` };
}

// The root window painted in two colours after a bitmap of the whole screen: fg where inside(x, y)
// holds, bg elsewhere (xsetroot's -bitmap, as an XBM file written here).
async function paintRoot(name, inside, fg, bg) {
  const bytesPerRow = WIDTH / 8;
  const bytes = [];
  for (let y = 0; y < HEIGHT; y++) {
    for (let b = 0; b < bytesPerRow; b++) {
      let v = 0;
      for (let bit = 0; bit < 8; bit++) if (inside(b * 8 + bit, y)) v |= 1 << bit;
      bytes.push(`0x${v.toString(16).padStart(2, "0")}`);
    }
  }
  const file = join(dir, `${name}.xbm`);
  writeFileSync(file, `#define p_width ${WIDTH}\n#define p_height ${HEIGHT}\nstatic unsigned char p_bits[] = {\n${bytes.join(",")}\n};\n`);
  const child = run("xsetroot", ["-bitmap", file, "-fg", fg, "-bg", bg], { ...process.env, DISPLAY: xvfb.display });
  const { code } = await child.exited;
  assert.equal(code, 0, `xsetroot: ${child.err}`);
}

const RED = [255, 0, 0];
const GREEN = [0, 255, 0];
const BLUE = [0, 0, 255];

// The canvas's pixels at these frame points, read in the page.
async function canvasPixels(page, points) {
  return page.evaluate((pts) => {
    const canvas = document.getElementById("screen");
    const ctx = canvas.getContext("2d");
    return pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)]);
  }, points);
}

// Each sampled point within JPEG's error of its colour; the points lie well inside their blocks.
async function canvasShows(page, expected) {
  const pixels = await canvasPixels(page, expected.map(([x, y]) => [x, y]));
  return expected.every(([, , colour], i) => colour.every((c, k) => Math.abs(c - pixels[i][k]) <= 40));
}

before(async () => {
  dir = tempDir("live");
  xvfb = await startXvfb();
  browser = await launchBrowser();
  portal = await startPortal(join(dir, "portal-dir"));
}, { timeout: 60000 });

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
  await portal?.child.stop();
  xvfb?.proc.kill("SIGTERM");
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// An agent with the service profile (so it runs the host service) on the Xvfb's screen.
async function serviceAgent(name) {
  const agentDir = join(dir, name);
  mkdirSync(join(agentDir, "home/.local/share/zorv-varnolt"), { recursive: true });
  writeFileSync(join(agentDir, "home/.local/share/zorv-varnolt/profile"), "service\n");
  const agent = await startAgent(agentDir, portal, { DISPLAY: xvfb.display });
  cleanups.push(() => agent.child.stop("SIGKILL"));
  const port = await waitFor("the host service", () => {
    if (agent.child.proc.exitCode !== null) throw new Error(`the agent ended early: ${agent.child.err}`);
    const m = /main: RBAC host service listening on 127\.0\.0\.1:(\d+)/.exec(agent.child.err);
    return m ? m[1] : "";
  });
  // The window counts as open while someone asks for its state, as its page does every 1.5 s; a
  // request that comes while it is closed is refused at once.
  const poll = setInterval(() => agent.api("GET", "/api/state").catch(() => {}), 1000);
  cleanups.push(() => clearInterval(poll));
  await agent.api("GET", "/api/state");
  return { agent, port, agentDir };
}

// The engineer's tool: a fresh key, the token presented, the viewer served once the customer allows.
async function engineerView(agentDir, port) {
  const keyFile = join(agentDir, "engineer.key");
  const keygen = run(join(BIN, "varnolt-devportal"), ["keygen-engineer", "--key-file", keyFile]);
  assert.equal((await keygen.exited).code, 0, keygen.err);
  const urlFile = join(agentDir, "viewer.url");
  const tool = run(join(BIN, "varnolt-devportal"), ["connect", "--port", port,
    "--key-file", join(dir, "portal-dir", "portal.key"), "--subject", "ana@portal", "--role", "md",
    "--engineer-key-file", keyFile, "--view", "--url-file", urlFile]);
  cleanups.push(async () => {
    if (tool.proc.exitCode === null) tool.proc.kill("SIGKILL");
  });
  return { tool, urlFile };
}

// The customer's answer through the window's API (the request view has its own browser test).
async function answer(agent, tool, word) {
  const request = await waitFor("the engineer's request in the window", async () => {
    if (tool.proc.exitCode !== null) throw new Error(`the tool ended early: ${tool.out} ${tool.err}`);
    return (await agent.api("GET", "/api/state")).request;
  });
  assert.equal(request.subject, "ana@portal");
  const answered = await agent.api("POST", "/api/consent", { id: request.id, answer: word });
  assert.deepEqual(answered, { ok: true });
}

// The viewer's address, once the tool has written it (an early end of the tool fails at once).
function viewerAddress(tool, urlFile) {
  return waitFor("the viewer's address", () => {
    if (tool.proc.exitCode !== null) throw new Error(`the tool ended early: ${tool.out} ${tool.err}`);
    try {
      return readFileSync(urlFile, "utf8");
    } catch (e) {
      return "";
    }
  });
}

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
