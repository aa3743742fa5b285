// Latency from a change on the customer's screen to the engineer's canvas, end to end in a real
// browser: an agent with the service profile shares a private Xvfb screen (1920x1080) over the live
// channel, the development portal's viewer shows it in Chromium, and a 32x32 square near the
// bottom-right corner changes colour at random moments (20 to 120 ms after the last change was
// seen). The page notes the moment its canvas shows the square's new colour: a mutation observer on
// the viewer's update counter reads the square's centre after every update it paints. The change is
// made by xsetroot (the root window's picture); it is complete when xsetroot has ended, so the
// figure from that moment is the latency's lower bound and the figure from xsetroot's start its
// upper bound. Both clocks are the machine's own (Date.now in Node and in the page).
//   node bench/live_canvas_latency.mjs [--samples N]      (build/zorv-varnolt, varnolt-devportal and varnolt-engineer built)
import { join } from "node:path";
import { rmSync } from "node:fs";
import * as harness from "../e2e/live_harness.mjs";
import { launchBrowser, openPage, startPortal, tempDir, waitFor } from "../e2e/support.mjs";

const WIDTH = 1920;
const HEIGHT = 1080;
const SQUARE = { x: 1840, y: 1000, side: 32 };
const COLOURS = ["#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff"];

const args = process.argv.slice(2);
const samples = Number(args[args.indexOf("--samples") + 1] || 0) || 100;

const cleanups = [];
const dir = tempDir("canvas-latency");
const xvfb = await harness.startXvfb(WIDTH, HEIGHT);
const browser = await launchBrowser();
const portal = await startPortal(join(dir, "portal-dir"));
const ctx = { dir, portal, cleanups, display: xvfb.display, width: WIDTH, height: HEIGHT };
const inSquare = (x, y) => x >= SQUARE.x && x < SQUARE.x + SQUARE.side && y >= SQUARE.y && y < SQUARE.y + SQUARE.side;

try {
  await harness.paintRoot(ctx, "start", inSquare, "#808080", "#000000");
  const { agent, port, agentDir } = await harness.serviceAgent(ctx, "latency");
  const { tool, urlFile } = await harness.engineerView(ctx, agentDir, port);
  await harness.answer(agent, tool, "allow");
  const url = await harness.viewerAddress(tool, urlFile);
  const { page } = await openPage(browser, { viewport: { width: 1000, height: 700 } });
  await page.goto(url);
  await waitFor("the first picture", async () => Number(await page.getAttribute("#screen", "data-updates")) >= 1);
  await page.evaluate(({ x, y }) => {
    const canvas = document.getElementById("screen");
    const context = canvas.getContext("2d", { willReadFrequently: true });
    window.latency = { want: null, seenAt: 0 };
    new MutationObserver(() => {
      const w = window.latency;
      if (!w.want || w.seenAt) return;
      const p = context.getImageData(x, y, 1, 1).data;
      if (w.want.every((c, k) => Math.abs(c - p[k]) <= 40)) w.seenAt = Date.now();
    }).observe(canvas, { attributes: true, attributeFilter: ["data-updates"] });
  }, { x: SQUARE.x + SQUARE.side / 2, y: SQUARE.y + SQUARE.side / 2 });

  const fromEnd = [];
  const fromStart = [];
  let missed = 0;
  for (let i = 0; i < samples; i++) {
    const colour = COLOURS[i % COLOURS.length];
    const rgb = [1, 3, 5].map((o) => parseInt(colour.slice(o, o + 2), 16));
    await page.evaluate((want) => { window.latency = { ...window.latency, want, seenAt: 0 }; }, rgb);
    // The XBM is written before the clock starts: only xsetroot's run counts.
    const { started, ended } = await harness.paintRoot(ctx, `s${i % 2}`, inSquare, colour, "#000000");
    let seen = 0;
    try {
      seen = await waitFor("the new colour on the canvas", () => page.evaluate(() => window.latency.seenAt), 2000);
    } catch {
      missed += 1;
      continue;
    }
    fromEnd.push(seen - ended);
    fromStart.push(seen - started);
    await new Promise((r) => setTimeout(r, 20 + Math.random() * 100));
  }
  const stats = (list) => {
    const s = [...list].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return `p50 ${at(0.5)} ms, p90 ${at(0.9)} ms, p99 ${at(0.99)} ms, max ${s[s.length - 1]} ms`;
  };
  console.log(`screen ${WIDTH}x${HEIGHT}, ${fromEnd.length} samples (${missed} not seen within 2 s)`);
  console.log(`change -> canvas, from xsetroot's end (lower bound):  ${stats(fromEnd)}`);
  console.log(`change -> canvas, from xsetroot's start (upper bound): ${stats(fromStart)}`);
} finally {
  for (const fn of cleanups.reverse()) await fn();
  await browser.close();
  await portal.child.stop();
  xvfb.proc.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
