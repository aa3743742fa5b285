// What the browser tests stand on: the development portal and the agent binary run as child
// processes on loopback, Debian's chromium driven through playwright-core, and the checks every view
// must pass (no console errors, no policy violations, no serious accessibility faults).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const require = createRequire(import.meta.url);
export const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");
export const BIN = process.env.VARNOLT_BINARY_DIR || join(ROOT, "build");
export const DICT = JSON.parse(readFileSync(join(ROOT, "src/ui/web/i18n.json"), "utf8"));
export const SHOTS = join(ROOT, "docs/screenshots");
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function tempDir(name) {
  return mkdtempSync(join(tmpdir(), `varnolt-page-${name}-`));
}

class Child {
  constructor(file, args, env, cwd) {
    this.out = "";
    this.err = "";
    this.proc = spawn(file, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout.on("data", (d) => (this.out += d));
    this.proc.stderr.on("data", (d) => (this.err += d));
    this.exited = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => resolve({ code, signal }));
      this.proc.on("error", (error) => {
        this.err += String(error);
        resolve({ code: -1, signal: null });
      });
    });
  }
  async stop(signal = "SIGTERM") {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(signal);
    return this.exited;
  }
}

// The development portal over HTTPS with its own certificate and key.
export async function startPortal(dir, extra = []) {
  mkdirSync(join(dir, "portal"), { recursive: true });
  const keygen = new Child(join(BIN, "varnolt-devportal"), ["keygen", "--key-file", join(dir, "portal.key")],
    process.env, dir);
  const { code } = await keygen.exited;
  if (code !== 0) throw new Error(`keygen failed: ${keygen.err}`);
  const publicKey = keygen.out.trim();
  const child = new Child(join(BIN, "varnolt-devportal"), ["serve", "--tls", "--cert-out", join(dir, "portal.pem"),
    "--key-file", join(dir, "portal.key"), "--port-file", join(dir, "portal.url"), ...extra], process.env,
    join(dir, "portal"));
  const url = await waitFor("the portal's address", () => {
    if (child.proc.exitCode !== null) throw new Error(`the portal did not start: ${child.err}`);
    try {
      return readFileSync(join(dir, "portal.url"), "utf8").trim();
    } catch (e) {
      return "";
    }
  });
  const ca = readFileSync(join(dir, "portal.pem"));
  return {
    child, url, publicKey, certFile: join(dir, "portal.pem"),
    // A fresh single-use support code from the portal's development endpoint.
    issueCode(grant = {}) {
      return new Promise((resolve, reject) => {
        const req = httpsRequest(url + "/dev/codes", { method: "POST", ca, headers: { "Content-Type": "application/json" } },
          (res) => {
            let body = "";
            res.on("data", (d) => (body += d));
            res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(body).code) : reject(new Error(body))));
          });
        req.on("error", reject);
        req.end(JSON.stringify(grant));
      });
    },
  };
}

// A listener that takes connections and never answers until told: the agent's portal call hangs
// there, holding its join lock, until the held connections are cut.
export async function startStallingPortal() {
  const held = new Set();
  let stall = true;
  const server = createServer((sock) => {
    if (!stall) {
      sock.destroy();
      return;
    }
    held.add(sock);
    sock.on("close", () => held.delete(sock));
    sock.on("error", () => {});
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    held: () => held.size,
    release() {
      stall = false;
      for (const s of held) s.destroy();
    },
    close() {
      stall = false;
      for (const s of held) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// The agent run in place, through the launcher that keeps its local network on 127.0.0.1; the
// "browser" it opens is a script that writes down what it was given: the file:// address of a page
// that forwards to the window's address, which is read from that page.
export async function startAgent(dir, portal, env = {}) {
  const browser = join(dir, "browser");
  writeFileSync(browser, "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/window.arg.part\" && " +
    "mv \"$(dirname \"$0\")/window.arg.part\" \"$(dirname \"$0\")/window.arg\"\n");
  chmodSync(browser, 0o755);
  rmSync(join(dir, "window.arg"), { force: true });
  mkdirSync(join(dir, "agent"), { recursive: true });
  const child = new Child(join(ROOT, "scripts/lan-loopback"), [join(BIN, "zorv-varnolt"), "-run"], {
    PATH: "/usr/bin:/bin",
    HOME: join(dir, "home"),
    PROGRAMDATA: join(dir, "state"),
    BROWSER: browser,
    ZORV_AUTO_UPDATE: "0",
    ZORV_PORTAL_URL: portal.url,
    ZORV_PORTAL_PUBLIC_KEY: portal.publicKey || "",
    CURL_CA_BUNDLE: portal.certFile || "",
    ZORV_LAN_TEST_PORTS: "0,0",  // ports the system picks: copies never share them
    ...env,
  }, join(dir, "agent"));
  const opened = await waitFor("the browser opened", () => {
    if (child.proc.exitCode !== null) throw new Error(`the agent ended early: ${child.err}`);
    try {
      return readFileSync(join(dir, "window.arg"), "utf8");
    } catch (e) {
      return "";
    }
  });
  if (!opened.startsWith("file:///")) throw new Error(`the browser was given ${opened}, not a page's file address`);
  const page = readFileSync(fileURLToPath(opened), "utf8");
  const forwarded = /^<script>location\.replace\("([^"]*)"\);<\/script>$/m.exec(page);
  const url = forwarded ? forwarded[1] : "";
  const m = /^(http:\/\/127\.0\.0\.1:\d+)\/\?t=([A-Za-z0-9_-]{32})$/.exec(url);
  if (!m) throw new Error(`unexpected window address ${url} in ${page}`);
  const [, base, token] = m;
  return {
    // opened: what the agent handed its browser (the forwarding page); url: where the page goes.
    child, opened, pagePath: fileURLToPath(opened), url, base, token,
    // The window API as the page calls it, for setting up and reading state beside the browser.
    async api(method, path, body) {
      const res = await fetch(base + path, {
        method,
        headers: { "X-Varnolt-Token": token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return res.json();
    },
  };
}

export function chromiumPath() {
  for (const p of [process.env.CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (p && existsSync(p)) return p;
  }
  throw new Error("chromium is not installed (scripts/setup installs it)");
}

export async function launchBrowser() {
  // playwright-core starts chromium with a fresh profile folder of its own and removes it on close.
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// A page with its console, script errors, policy violations and requests watched from the start.
export async function openPage(browser, options = {}) {
  const { storage, ...contextOptions } = options;
  const context = await browser.newContext({ locale: "en-GB", viewport: { width: 800, height: 900 }, ...contextOptions });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  const watch = { console: [], errors: [], requests: [], allowNetworkFailures: false };
  page.on("console", (msg) => {
    if (msg.type() === "error") watch.console.push(msg.text());
  });
  page.on("pageerror", (err) => watch.errors.push(String(err)));
  page.on("request", (req) => watch.requests.push({ method: req.method(), url: req.url(), body: req.postData() }));
  return { context, page, watch };
}

// No console errors and no policy violations so far. A test that takes the agent away on purpose
// expects the browser's own "failed to load" lines for the polls that could not connect, and only those.
export async function assertClean(page, watch) {
  const csp = await page.evaluate(() => window.__csp);
  const consoleErrors = watch.console.filter(
    (text) => !(watch.allowNetworkFailures && /^Failed to load resource: net::ERR_/.test(text)));
  assert.deepStrictEqual(csp, [], "no Content-Security-Policy violations");
  assert.deepStrictEqual(consoleErrors, [], "no console errors");
  assert.deepStrictEqual(watch.errors, [], "no script errors");
}

// Serious and critical accessibility faults of what is on screen now.
export async function axeViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe !== "undefined");
  if (!loaded) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

export async function visibleView(page) {
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll("main > section")].filter((s) => !s.hidden);
    return shown.map((s) => s.id.replace("view-", "")).join(",");
  });
}

export async function waitForView(page, name, limitMs = 15000) {
  await waitFor(`view ${name}`, async () => (await visibleView(page)) === name, limitMs);
}

// Every view is checked the same way: it is the only one shown, clean, accessible, and fits a narrow
// or zoomed window without sideways scrolling.
export async function checkView(page, watch, name) {
  assert.strictEqual(await visibleView(page), name);
  await assertClean(page, watch);
  assert.deepStrictEqual(await axeViolations(page), [], `accessibility of the ${name} view`);
  // 360 pixels is a small phone; 640 CSS pixels is what a 1280-pixel window shows at 200% zoom.
  const size = page.viewportSize();
  for (const width of [360, 640]) {
    await page.setViewportSize({ width, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the ${name} view scrolls sideways by ${overflow}px at ${width}px`);
  }
  await page.setViewportSize(size);
}

export async function screenshot(page, file) {
  mkdirSync(SHOTS, { recursive: true });
  // The device code and the portal's port differ from run to run; the pictures show fixed ones, so
  // that the committed files change only when the page does.
  await page.evaluate(() => {
    document.getElementById("device").textContent = "ZORV-1A2B-3C4D-5E6F";
    document.getElementById("portal").textContent = "portal.zorv-varnolt.example";
  });
  await page.screenshot({ path: join(SHOTS, file), fullPage: true, animations: "disabled", caret: "hide" });
}
