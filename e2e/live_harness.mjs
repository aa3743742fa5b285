// What the live-support browser tests and the canvas latency benchmark share: an Xvfb screen to
// paint on, an agent with the service profile on it, the engineer's tool with its viewer, the
// customer's answer through the window's API, and the canvas read back in the page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BIN, startAgent, waitFor } from "./support.mjs";

// A child process whose output is kept and whose end can be awaited.
export function run(file, args, env = process.env) {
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
export async function startXvfb(width, height) {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"],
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
// holds, bg elsewhere (xsetroot's -bitmap, as an XBM file written here). ctx: { dir, width, height,
// display }. Returns when xsetroot started and ended (Date.now), the file already written.
export async function paintRoot(ctx, name, inside, fg, bg) {
  const { dir, width: WIDTH, height: HEIGHT } = ctx;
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
  const started = Date.now();
  const child = run("xsetroot", ["-bitmap", file, "-fg", fg, "-bg", bg], { ...process.env, DISPLAY: ctx.display });
  const { code } = await child.exited;
  const ended = Date.now();
  assert.equal(code, 0, `xsetroot: ${child.err}`);
  return { started, ended };
}

// The canvas's pixels at these frame points, read in the page.
export async function canvasPixels(page, points) {
  return page.evaluate((pts) => {
    const canvas = document.getElementById("screen");
    const ctx = canvas.getContext("2d");
    return pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)]);
  }, points);
}

// Each sampled point within JPEG's error of its colour; the points lie well inside their blocks.
export async function canvasShows(page, expected) {
  const pixels = await canvasPixels(page, expected.map(([x, y]) => [x, y]));
  return expected.every(([, , colour], i) => colour.every((c, k) => Math.abs(c - pixels[i][k]) <= 40));
}

// An agent with the service profile (so it runs the host service) on the Xvfb's screen. ctx: { dir,
// portal, display, cleanups }.
export async function serviceAgent(ctx, name) {
  const { dir, portal, cleanups } = ctx;
  const agentDir = join(dir, name);
  mkdirSync(join(agentDir, "home/.local/share/zorv-varnolt"), { recursive: true });
  writeFileSync(join(agentDir, "home/.local/share/zorv-varnolt/profile"), "service\n");
  const agent = await startAgent(agentDir, portal, { DISPLAY: ctx.display });
  cleanups.push(() => agent.child.stop("SIGKILL"));
  const port = await waitFor("the host service", () => {
    if (agent.child.proc.exitCode !== null) throw new Error(`the agent ended early: ${agent.child.err}`);
    const m = /main: RBAC host service listening on 127\.0\.0\.1:(\d+)/.exec(agent.child.err);
    return m ? m[1] : "";
  });
  // The engineer asks for this computer by its device code, and the agent can prove it is that
  // computer once the portal has vouched for its key.
  const device = /device=(ZORV-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4})/.exec(agent.child.err)[1];
  writeFileSync(join(agentDir, "device"), device);
  await waitFor("the portal's word for the agent", () => {
    if (agent.child.proc.exitCode !== null) throw new Error(`the agent ended early: ${agent.child.err}`);
    return agent.child.err.includes("main: the portal vouches for this computer's live-support key");
  });
  // The window counts as open while someone asks for its state, as its page does every 1.5 s; a
  // request that comes while it is closed is refused at once.
  // Requests are shown only once the customer has accepted the terms, as they do first in the window.
  await agent.api("POST", "/api/terms", { accepted: true });
  const poll = setInterval(() => agent.api("GET", "/api/state").catch(() => {}), 1000);
  cleanups.push(() => clearInterval(poll));
  await agent.api("GET", "/api/state");
  return { agent, port, agentDir };
}

// The engineer's tool: a fresh key, the token presented, the viewer served once the customer allows.
export async function engineerView(ctx, agentDir, port) {
  const { dir, cleanups } = ctx;
  const keyFile = join(agentDir, "engineer.key");
  const keygen = run(join(BIN, "varnolt-engineer"), ["keygen-engineer", "--key-file", keyFile]);
  assert.equal((await keygen.exited).code, 0, keygen.err);
  const urlFile = join(agentDir, "viewer.url");
  const tool = run(join(BIN, "varnolt-engineer"), ["connect", "--port", port,
    "--key-file", join(dir, "portal-dir", "portal.key"), "--subject", "ana@portal", "--role", "md",
    "--device", readFileSync(join(agentDir, "device"), "utf8"),
    "--engineer-key-file", keyFile, "--view", "--url-file", urlFile]);
  cleanups.push(async () => {
    if (tool.proc.exitCode === null) tool.proc.kill("SIGKILL");
  });
  return { tool, urlFile };
}

// The customer's answer through the window's API (the request view has its own browser test).
export async function answer(agent, tool, word) {
  const request = await waitFor("the engineer's request in the window", async () => {
    if (tool.proc.exitCode !== null) throw new Error(`the tool ended early: ${tool.out} ${tool.err}`);
    return (await agent.api("GET", "/api/state")).request;
  });
  assert.equal(request.subject, "ana@portal");
  const answered = await agent.api("POST", "/api/consent", { id: request.id, answer: word });
  assert.deepEqual(answered, { ok: true });
}

// The viewer's address, once the tool has written it (an early end of the tool fails at once).
export function viewerAddress(tool, urlFile) {
  return waitFor("the viewer's address", () => {
    if (tool.proc.exitCode !== null) throw new Error(`the tool ended early: ${tool.out} ${tool.err}`);
    try {
      return readFileSync(urlFile, "utf8");
    } catch (e) {
      return "";
    }
  });
}
