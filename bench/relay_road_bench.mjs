// The relayed road against the local network, in one run on one machine: a coturn node of the run's
// own on TLS (scripts/relay-node), the development portal placing relayed sessions on it, one private
// Xvfb screen (1920x1080) and Chromium showing the engineer's viewer.
//
// 1. Code typed -> first picture over the relay: for each sample a fresh engineer's console
//    (varnolt-engineer support --view) prints a support code and a fresh agent takes it through its
//    window's API as the page does (POST /api/join), the request is answered at once (POST
//    /api/consent, allow), and the viewer's page is opened as soon as the console writes its address.
//    Timed: join call -> request offered by /api/state, Allow -> viewer's address, Allow -> the
//    canvas's first update (data-updates >= 1), join call -> first update.
// 2. The busy scene (bench/busy_scene: the live-share benchmarks' scrolling text view and moving window,
//    30 steps a second) shared over the local network (an agent with the service profile and
//    varnolt-engineer connect, as live_harness.engineerView does) and over the relay, each for a fixed
//    window after a warm-up: the agent's CPU (utime + stime from /proc/<pid>/stat), the bytes on the
//    session's socket as the kernel counts them (tcp_info's bytes_sent of the agent's socket that sent
//    the most in the window, bytes_received of the console's socket that received the most: on the
//    relay both are the TLS connections to the node, records and all), the viewer's updates; the
//    node's and the console's CPU beside. Ratios relayed / local network.
// 3. Change -> canvas on a still screen over both roads, as bench/live_canvas_latency.mjs measures it:
//    a 32x32 square near the bottom-right corner changes colour (xsetroot), a mutation observer in
//    the viewer notes when the canvas shows it; from xsetroot's end.
// The roads take turns (--rounds; the order alternates round by round).
//   node bench/relay_road_bench.mjs [--samples 5] [--seconds 20] [--warmup 3] [--latency-samples 100] [--rounds 1]
// (zorv-varnolt, varnolt-devportal, varnolt-engineer and busy_scene built in build/ or $VARNOLT_BINARY_DIR)
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import * as harness from "../e2e/live_harness.mjs";
import { startRelay, startRelayPortal, supportConsole } from "../e2e/relay_harness.mjs";
import { BIN, launchBrowser, openPage, startAgent, tempDir, waitFor } from "../e2e/support.mjs";

const WIDTH = 1920;
const HEIGHT = 1080;
const SQUARE = { x: 1840, y: 1000, side: 32 };
const COLOURS = ["#ff0000", "#00ff00", "#0000ff", "#ffff00", "#00ffff", "#ff00ff"];
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

function option(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(`--${name}`);
  return i >= 0 && Number(args[i + 1]) > 0 ? Number(args[i + 1]) : fallback;
}
const samples = option("samples", 5);
const seconds = option("seconds", 20);
const warmup = option("warmup", 3);
const latencySamples = option("latency-samples", 100);
const rounds = option("rounds", 1);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A short wait of its own: the support's waitFor looks every 50 ms, too coarse for the parts timed here.
async function soon(what, fn, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// A process's CPU so far in seconds (utime + stime).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

// Every TCP socket of these processes with the kernel's byte counts: { "pid local peer": { sent, received } }.
function socketBytes(pids) {
  const out = execFileSync("ss", ["-tinpH"], { encoding: "utf8" });
  const lines = out.split("\n");
  const sockets = {};
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (!line || /^\s/.test(line)) continue;
    const cols = line.trim().split(/\s+/);
    const info = /^\s/.test(lines[i + 1] || "") ? lines[i + 1] : "";
    for (const pid of pids) {
      if (!line.includes(`pid=${pid},`)) continue;
      sockets[`${pid} ${cols[3]} ${cols[4]}`] = {
        pid,
        sent: Number(/bytes_sent:(\d+)/.exec(info)?.[1] || 0),
        received: Number(/bytes_received:(\d+)/.exec(info)?.[1] || 0),
      };
    }
  }
  return sockets;
}

// The socket of pid whose count (sent or received) grew the most between two readings, and by how much.
function busiest(before, after, pid, field) {
  let best = { key: "", bytes: 0 };
  for (const [key, s] of Object.entries(after)) {
    if (s.pid !== pid) continue;
    const bytes = s[field] - (before[key]?.[field] || 0);
    if (bytes > best.bytes) best = { key, bytes };
  }
  return best;
}

function stats(list) {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, p50: at(0.5), p90: at(0.9), p99: at(0.99), max: s[s.length - 1] };
}
const ms = (st) => `p50 ${st.p50} ms, p90 ${st.p90} ms, p99 ${st.p99} ms, max ${st.max} ms (${st.n})`;

const dir = tempDir("relay-road");
const cleanups = [];
const xvfb = await harness.startXvfb(WIDTH, HEIGHT);
const browser = await launchBrowser();
const relay = await startRelay(join(dir, "relay"));
const { portal, trusted, engineerSecret } = await startRelayPortal(dir, relay);
const ctx = { dir, portal, trusted, engineerSecret, cleanups, display: xvfb.display, width: WIDTH, height: HEIGHT };
const inSquare = (x, y) => x >= SQUARE.x && x < SQUARE.x + SQUARE.side && y >= SQUARE.y && y < SQUARE.y + SQUARE.side;
const stillScreen = () => harness.paintRoot(ctx, "still", inSquare, "#808080", "#000000");

async function firstPicture(page) {
  await page.waitForFunction(() => Number(document.getElementById("screen")?.getAttribute("data-updates")) >= 1,
    null, { polling: 5, timeout: 30000 });
  return Date.now();
}

// A relayed session: a fresh console and agent, the code typed through the window's API, Allow at
// once, the viewer opened when its address is written. Returns the session and its timings.
async function relayedSession(name, own) {
  const sdir = join(dir, name);
  mkdirSync(join(sdir, "customer"), { recursive: true });
  const { tool, urlFile, code } = await supportConsole({ ...ctx, cleanups: own }, sdir, { caseNumber: "C-2024" });
  const agent = await startAgent(join(sdir, "customer"), portal, { DISPLAY: xvfb.display, CURL_CA_BUNDLE: trusted });
  own.push(() => agent.child.stop("SIGKILL"));
  // As the page: terms first, and its state asked for every 1.5 s while it is open.
  await agent.api("POST", "/api/terms", { accepted: true });
  await agent.api("GET", "/api/state");
  const poll = setInterval(() => agent.api("GET", "/api/state").catch(() => {}), 1500);
  own.push(() => clearInterval(poll));
  const { page, context } = await openPage(browser, { viewport: { width: 1000, height: 700 } });
  own.push(() => context.close());

  const joinAt = Date.now();
  const joined = await agent.api("POST", "/api/join", { caseNumber: "C-2024", code: code.replace(/ /g, "") });
  const joinAnswered = Date.now();
  if (!joined.ok) throw new Error(`the join was refused: ${JSON.stringify(joined)}`);
  const request = await soon("the request", async () => (await agent.api("GET", "/api/state")).request);
  const requestAt = Date.now();
  const allowAt = Date.now();
  const answered = await agent.api("POST", "/api/consent", { id: request.id, answer: "allow" });
  if (!answered.ok) throw new Error(`the answer was refused: ${JSON.stringify(answered)}`);
  const url = await soon("the viewer's address", () => {
    if (tool.proc.exitCode !== null) throw new Error(`the console ended early: ${tool.out} ${tool.err}`);
    try {
      return readFileSync(urlFile, "utf8");
    } catch {
      return "";
    }
  });
  const viewerAt = Date.now();
  await page.goto(url);
  const pictureAt = await firstPicture(page);
  return {
    agent, tool, page,
    times: {
      joinCall: joinAnswered - joinAt, request: requestAt - joinAt, viewer: viewerAt - allowAt,
      picture: pictureAt - allowAt, whole: pictureAt - joinAt,
    },
  };
}

// A session over the local network: an agent with the service profile, the console connecting to
// its host service, the customer's Allow through the window's API, the viewer.
async function lanSession(name, own) {
  const { agent, port, agentDir } = await harness.serviceAgent({ ...ctx, cleanups: own }, name);
  const { tool, urlFile } = await harness.engineerView({ ...ctx, cleanups: own }, agentDir, port);
  await harness.answer(agent, tool, "allow");
  const url = await harness.viewerAddress(tool, urlFile);
  const { page, context } = await openPage(browser, { viewport: { width: 1000, height: 700 } });
  own.push(() => context.close());
  await page.goto(url);
  await firstPicture(page);
  return { agent, tool, page };
}

// Change -> canvas on the still screen, from xsetroot's end (live_canvas_latency's method).
async function latency(page) {
  await stillScreen();
  await sleep(500);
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
  let missed = 0;
  for (let i = 0; i < latencySamples; i++) {
    const colour = COLOURS[i % COLOURS.length];
    const rgb = [1, 3, 5].map((o) => parseInt(colour.slice(o, o + 2), 16));
    await page.evaluate((want) => { window.latency = { ...window.latency, want, seenAt: 0 }; }, rgb);
    const { ended } = await harness.paintRoot(ctx, `s${i % 2}`, inSquare, colour, "#000000");
    let seen = 0;
    try {
      seen = await waitFor("the new colour on the canvas", () => page.evaluate(() => window.latency.seenAt), 2000);
    } catch {
      missed += 1;
      continue;
    }
    fromEnd.push(seen - ended);
    await sleep(20 + Math.random() * 100);
  }
  return { fromEnd, missed };
}

// The busy scene for the window: the agent's CPU, the session socket's bytes, the viewer's updates.
async function busyWindow(session, extraPids) {
  const scene = harness.run(join(BIN, "busy_scene"), ["--rate", "30"], { ...process.env, DISPLAY: xvfb.display });
  try {
    await waitFor("the busy scene", () => {
      if (scene.proc.exitCode !== null) throw new Error(`busy_scene ended: ${scene.err}`);
      return scene.out.includes("ready");
    });
    await sleep(warmup * 1000);
    const agentPid = session.agent.child.proc.pid;
    const toolPid = session.tool.proc.pid;
    const pids = [agentPid, toolPid, ...extraPids];
    const updates = async () => Number(await session.page.getAttribute("#screen", "data-updates"));
    const u0 = await updates();
    const cpu0 = pids.map(cpuSeconds);
    const s0 = socketBytes([agentPid, toolPid]);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const cpu1 = pids.map(cpuSeconds);
    const s1 = socketBytes([agentPid, toolPid]);
    const t1 = Date.now();
    const u1 = await updates();
    const window = (t1 - t0) / 1000;
    const sent = busiest(s0, s1, agentPid, "sent");
    const received = busiest(s0, s1, toolPid, "received");
    return {
      window, agentCpu: (cpu1[0] - cpu0[0]) / window, toolCpu: (cpu1[1] - cpu0[1]) / window,
      extraCpu: extraPids.map((_, i) => (cpu1[2 + i] - cpu0[2 + i]) / window),
      sent: sent.bytes / window, sentSocket: sent.key, received: received.bytes / window, receivedSocket: received.key,
      updates: (u1 - u0) / window,
    };
  } finally {
    await scene.proc.kill("SIGTERM");
    await scene.exited;
  }
}

async function closeAll(list) {
  for (const fn of list.reverse()) await fn();
  list.length = 0;
}

const load0 = loadavg();
console.log(`machine: ${cpus().length} cores, load average ${load0.map((l) => l.toFixed(2)).join(" ")} at the start`);
console.log(`screen ${WIDTH}x${HEIGHT}; relay: coturn on 127.0.0.1:${relay.port} (TLS); busy scene 30 steps/s; ` +
  `window ${seconds} s after ${warmup} s; ${samples} join samples; ${latencySamples} latency samples per road and round`);
try {
  // 1. Code typed -> first picture over the relay.
  await stillScreen();
  const joins = [];
  for (let i = 0; i < samples; i++) {
    const own = [];
    try {
      const { times } = await relayedSession(`join-${i}`, own);
      joins.push(times);
      console.log(`join ${i + 1}: join call ${times.joinCall} ms, join -> request ${times.request} ms, ` +
        `Allow -> viewer's address ${times.viewer} ms, Allow -> first picture ${times.picture} ms, ` +
        `join -> first picture ${times.whole} ms`);
    } finally {
      await closeAll(own);
    }
  }

  // 2 and 3, the roads in turn.
  const results = { lan: [], relay: [] };
  for (let r = 0; r < rounds; r++) {
    const order = r % 2 === 0 ? ["lan", "relay"] : ["relay", "lan"];
    for (const road of order) {
      const own = [];
      try {
        await stillScreen();
        const session = road === "lan" ? await lanSession(`lan-${r}`, own) : await relayedSession(`relay-${r}`, own);
        const lat = await latency(session.page);
        const busy = await busyWindow(session, road === "relay" ? [relay.proc.pid] : []);
        results[road].push({ lat, busy });
        const l = stats(lat.fromEnd);
        console.log(`round ${r + 1} ${road}: change -> canvas ${ms(l)}, ${lat.missed} not seen within 2 s`);
        console.log(`round ${r + 1} ${road}: busy ${busy.window.toFixed(1)} s: agent CPU ${(100 * busy.agentCpu).toFixed(1)} %, ` +
          `sent ${(busy.sent / 1e3).toFixed(1)} kB/s (${(busy.sent * 8 / 1e6).toFixed(2)} Mbit/s) on ${busy.sentSocket}, ` +
          `console received ${(busy.received / 1e3).toFixed(1)} kB/s on ${busy.receivedSocket}, ` +
          `viewer ${busy.updates.toFixed(1)} updates/s, console CPU ${(100 * busy.toolCpu).toFixed(1)} %` +
          (busy.extraCpu.length ? `, coturn CPU ${(100 * busy.extraCpu[0]).toFixed(1)} %` : ""));
      } finally {
        await closeAll(own);
      }
    }
  }

  console.log("\nsummary");
  const part = (key) => stats(joins.map((t) => t[key]));
  const pm = (st) => `p50 ${st.p50} ms, max ${st.max} ms`;
  console.log(`code typed -> first picture over the relay, ${joins.length} samples: join -> first picture ${pm(part("whole"))}; ` +
    `join -> request ${pm(part("request"))} (the join call itself ${pm(part("joinCall"))}); ` +
    `Allow -> viewer's address ${pm(part("viewer"))}; Allow -> first picture ${pm(part("picture"))}`);
  const sum = (road, f) => results[road].reduce((a, x) => a + f(x.busy), 0) / results[road].length;
  for (const [label, f] of [["agent CPU", (b) => b.agentCpu], ["agent's bytes sent", (b) => b.sent],
    ["console's bytes received", (b) => b.received], ["viewer updates", (b) => b.updates],
    ["agent CPU per update", (b) => b.agentCpu / b.updates], ["agent's bytes sent per update", (b) => b.sent / b.updates]]) {
    const lan = sum("lan", f);
    const rel = sum("relay", f);
    const perUpdate = label.endsWith("per update");
    const unit = label.includes("CPU") ? (perUpdate ? (v) => `${(1e3 * v).toFixed(2)} ms` : (v) => `${(100 * v).toFixed(1)} %`)
      : label.includes("bytes") ? (v) => `${(v / 1e3).toFixed(1)} kB${perUpdate ? "" : "/s"}` : (v) => `${v.toFixed(1)}/s`;
    console.log(`busy scene, ${label}: LAN ${unit(lan)}, relay ${unit(rel)}, relayed / LAN ${(rel / lan).toFixed(3)}`);
  }
  const lanLat = stats(results.lan.flatMap((x) => x.lat.fromEnd));
  const relLat = stats(results.relay.flatMap((x) => x.lat.fromEnd));
  console.log(`change -> canvas, LAN: ${ms(lanLat)}`);
  console.log(`change -> canvas, relay: ${ms(relLat)}`);
  console.log(`added by the relay: p50 ${relLat.p50 - lanLat.p50} ms, p99 ${relLat.p99 - lanLat.p99} ms`);
  const load1 = loadavg();
  console.log(`load average ${load1.map((l) => l.toFixed(2)).join(" ")} at the end`);
} finally {
  await closeAll(cleanups);
  await browser.close();
  await portal.child.stop();
  relay.stop();
  xvfb.proc.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
