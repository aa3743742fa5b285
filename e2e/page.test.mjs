// The customer's window in a real browser, against the real agent and the development portal.
import assert from "node:assert/strict";
import { rmSync, statSync } from "node:fs";
import { after, before, test } from "node:test";
import {
  DICT, assertClean, axeViolations, checkView, launchBrowser, openPage, screenshot, startAgent, startPortal,
  startStallingPortal, tempDir, visibleView, waitFor, waitForView,
} from "./support.mjs";

const TERMS_URL = "https://terms.example/full";
let browser;
let portal;
let portalDir;
const cleanups = [];

before(async () => {
  browser = await launchBrowser();
  portalDir = tempDir("portal");
  portal = await startPortal(portalDir, ["--capability", "control", "--case", "C-4242"]);
}, { timeout: 60000 });

after(async () => {
  for (const fn of cleanups.reverse()) await fn();
  await browser?.close();
  await portal?.child.stop();
  if (portalDir) rmSync(portalDir, { recursive: true, force: true });
});

async function agentFor(name, target = portal, env = {}) {
  const dir = tempDir(name);
  const agent = await startAgent(dir, target, { ZORV_TERMS_URL: TERMS_URL, ...env });
  cleanups.push(async () => {
    await agent.child.stop("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  });
  return agent;
}

async function acceptTerms(page) {
  await waitForView(page, "terms");
  await page.check("#agree");
  await page.click("#btn-continue");
  await waitForView(page, "code");
}

const text = (page, sel) => page.locator(sel).innerText();

test("typical course: terms, code, joining, stop, stopped", { timeout: 120000 }, async () => {
  const agent = await agentFor("course");
  const { context, page, watch } = await openPage(browser);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: agent.base });
  await page.goto(agent.url);

  await waitForView(page, "terms");
  assert.equal(await page.title(), "ZORV Varnolt – Remote support");
  assert.equal(await page.isDisabled("#btn-continue"), true);
  assert.equal(await page.getAttribute("#btn-continue", "title"), DICT.en["terms.continueDisabled"]);
  assert.equal(await page.getAttribute("#terms-link", "href"), TERMS_URL);
  assert.equal(await page.isVisible("#terms-link"), true);
  await page.check("#agree");
  assert.equal(await page.isEnabled("#btn-continue"), true);
  assert.equal(await page.getAttribute("#btn-continue", "title"), DICT.en["terms.continueTitle"]);
  await checkView(page, watch, "terms");
  await screenshot(page, "en-light-terms.png");

  await page.click("#btn-continue");
  await waitForView(page, "code");
  await waitFor("focus in the code field", () => page.evaluate(() => document.activeElement.id === "code"));
  assert.equal((await agent.api("GET", "/api/state")).acceptedTerms, true);
  assert.match(await text(page, "#device"), /^ZORV-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$/);
  assert.equal(await text(page, "#version"), "1.1.0");
  assert.equal(await text(page, "#portal"), new URL(portal.url).host);
  await checkView(page, watch, "code");
  await screenshot(page, "en-light-code.png");

  // The case field opens and closes under its toggle.
  await page.click("#btn-case");
  assert.equal(await page.getAttribute("#btn-case", "aria-expanded"), "true");
  assert.equal(await text(page, "#btn-case-label"), DICT.en["code.caseHide"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "case");
  await page.fill("#case", "  C-4242  ");

  // An unknown code: the portal's own English sentence under the refusal heading.
  await page.fill("#code", "000000001");
  await page.click("#btn-join");
  await waitForView(page, "error");
  assert.equal(await text(page, "#err-h"), DICT.en["reason.refused.h"]);
  assert.equal(await text(page, "#err-p"), "That code is not known. Check the digits with your engineer.");
  assert.equal(await page.getAttribute("#err-icon", "class"), "big-icon big-icon-bad");
  assert.equal(await page.getAttribute("#err-use", "href"), "#i-circle-alert");
  await checkView(page, watch, "error");
  await screenshot(page, "en-light-error.png");

  await page.click("#btn-retry");
  await waitForView(page, "code");
  assert.equal(await page.inputValue("#code"), "");
  assert.equal(await page.inputValue("#case"), "  C-4242  ", "the case field keeps its content");
  assert.equal(await page.evaluate(() => document.activeElement.id), "code");

  // A real code: the session view at once, as joining, with the stop button.
  const code = await portal.issueCode({ case: "C-4242", capability: "control" });
  await page.fill("#code", code);
  const joinRequest = page.waitForRequest((r) => r.url().endsWith("/api/join"));
  await page.press("#code", "Enter");
  assert.deepEqual(JSON.parse((await joinRequest).postData()), { caseNumber: "C-4242", code });
  await waitForView(page, "session");
  assert.equal(await page.getAttribute("#status", "class"), "status is-joining");
  assert.equal(await page.getAttribute("#status-use", "href"), "#i-link");
  assert.equal(await text(page, "#status-h"), DICT.en["session.joining.h"]);
  assert.equal(await page.isVisible("#btn-stop"), true);
  assert.equal(await page.isVisible("#btn-again"), false);
  assert.equal(await page.isVisible("#cap-pill"), false);
  const state = await agent.api("GET", "/api/state");
  assert.equal(state.session, "joining");
  assert.equal(state.capability, "control");
  await checkView(page, watch, "session");
  await screenshot(page, "en-light-session.png");

  // The dialog: keep closes it, a click on the backdrop closes it, confirm quits.
  await page.click("#btn-stop");
  assert.equal(await page.evaluate(() => document.getElementById("confirm").open), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "btn-keep");
  assert.deepEqual(await axeViolations(page), [], "accessibility with the dialog open");
  await screenshot(page, "en-light-confirm.png");
  await page.click("#btn-keep");
  assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false);
  await page.click("#btn-stop");
  await page.mouse.click(5, 5);
  assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false);
  assert.equal(agent.child.proc.exitCode, null, "keeping the session leaves the agent running");

  await page.click("#btn-stop");
  const quitRequest = page.waitForRequest((r) => r.url().endsWith("/api/quit"));
  await page.click("#btn-confirm-stop");
  const quit = await quitRequest;
  assert.equal(quit.method(), "POST");
  assert.equal(quit.headers()["x-varnolt-token"], agent.token);
  await waitForView(page, "stopped");
  assert.deepEqual(await agent.child.exited, { code: 0, signal: null });
  await checkView(page, watch, "stopped");
  await screenshot(page, "en-light-stopped.png");

  // Once stopped, the page asks nothing more.
  const polls = watch.requests.filter((r) => r.url.endsWith("/api/state")).length;
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(watch.requests.filter((r) => r.url.endsWith("/api/state")).length, polls);
  assert.equal(await visibleView(page), "stopped");
  await context.close();
});

test("opened from the page the agent hands its browser: no token in the address bar, and a reload still works",
  { timeout: 120000 }, async () => {
    const agent = await agentFor("forwarded");
    // The browser gets a private file, never the address: other users can read a command line.
    assert.ok(!agent.opened.includes(agent.token), agent.opened);
    assert.equal(statSync(agent.pagePath).mode & 0o777, 0o600);
    const { page, watch } = await openPage(browser);
    await page.goto(agent.opened);
    await waitForView(page, "terms");
    assert.equal(page.url(), `${agent.base}/`);
    assert.ok(!(await page.evaluate(() => window.location.href)).includes(agent.token));
    await page.check("#agree");
    await page.click("#btn-continue");
    await waitForView(page, "code");

    // The same tab again: the token kept in its session storage takes it back to the window.
    await page.reload();
    await waitForView(page, "code");
    assert.equal(page.url(), `${agent.base}/`);
    assert.equal(await page.evaluate(() => document.getElementById("device").textContent),
      (await agent.api("GET", "/api/state")).device);
    // The forbidden page's own request is the one expected 403.
    watch.console = watch.console.filter((t) => !/status of 403/.test(t));
    await assertClean(page, watch);

    // Another tab without the token stays out.
    const other = await openPage(browser);
    await other.page.goto(`${agent.base}/`);
    assert.match(await other.page.locator("p").innerText(), /can only be opened by ZORV Varnolt itself/);
    await other.context.close();
  });

test("code field: digits only, groups of three, caret kept, paste, the invalid-code message, copy",
  { timeout: 120000 }, async () => {
  const agent = await agentFor("field");
  const { context, page, watch } = await openPage(browser);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: agent.base });
  await page.goto(agent.url);
  await acceptTerms(page);

  const cases = [
    { typed: "12a3456789", value: "123 456 789", enabled: true },
    { typed: "12345678", value: "123 456 78", enabled: false },
    { typed: "1234567890123", value: "123 456 789", enabled: true },
    { typed: "abc", value: "", enabled: false },
  ];
  for (const c of cases) {
    await page.fill("#code", "");
    await page.type("#code", c.typed);
    assert.equal(await page.inputValue("#code"), c.value, c.typed);
    assert.equal(await page.isEnabled("#btn-join"), c.enabled, c.typed);
    assert.equal(await page.getAttribute("#btn-join", "title"),
      DICT.en[c.enabled ? "code.submitTitle" : "code.submitDisabled"], c.typed);
  }

  // A digit typed in the middle: the caret stays after the same number of digits.
  await page.fill("#code", "");
  await page.type("#code", "123456");
  await page.evaluate(() => document.getElementById("code").setSelectionRange(2, 2));
  await page.keyboard.type("90");
  assert.equal(await page.inputValue("#code"), "129 034 56");
  assert.equal(await page.evaluate(() => document.getElementById("code").selectionStart), 5);

  // Enter with eight digits: the message, the field marked, nothing sent.
  await page.fill("#code", "");
  await page.type("#code", "12345678");
  const joins = watch.requests.filter((r) => r.url.endsWith("/api/join")).length;
  await page.press("#code", "Enter");
  assert.equal(await text(page, "#code-error"), DICT.en["code.invalid"]);
  assert.equal(await page.isVisible("#code-error"), true);
  assert.match(await page.getAttribute("#code", "class"), /\bis-invalid\b/);
  assert.equal(await page.getAttribute("#code", "aria-invalid"), "true");
  assert.equal(watch.requests.filter((r) => r.url.endsWith("/api/join")).length, joins);
  await checkView(page, watch, "code");
  await page.type("#code", "9");
  assert.equal(await page.isVisible("#code-error"), false, "typing clears the message");
  assert.doesNotMatch(await page.getAttribute("#code", "class"), /\bis-invalid\b/);

  // A pasted sentence gives its first nine digits, even past the field's length limit.
  await page.fill("#code", "");
  await page.evaluate(() => navigator.clipboard.writeText("Your code: 987-654-321, valid 10 minutes"));
  await page.focus("#code");
  await page.keyboard.press("Control+V");
  assert.equal(await page.inputValue("#code"), "987 654 321");
  assert.equal(await page.isEnabled("#btn-join"), true);

  // Copying the device code.
  const device = await text(page, "#device");
  await page.click("#btn-copy");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), device);
  assert.match(await page.getAttribute("#btn-copy", "class"), /\bis-done\b/);
  assert.equal(await page.getAttribute("#copy-use", "href"), "#i-check");
  assert.equal(await text(page, "#copied"), DICT.en["footer.copied"]);
  await waitFor("the copy button to return", async () => (await page.getAttribute("#copy-use", "href")) === "#i-copy",
    4000);
  assert.doesNotMatch(await page.getAttribute("#btn-copy", "class"), /\bis-done\b/);
  assert.equal(await page.locator("#copied").textContent(), "");

  // Without the clipboard interface the hidden text area and the copy command do it.
  await page.evaluate(() => Object.defineProperty(navigator, "clipboard", { value: undefined }));
  await page.evaluate(() => document.getElementById("btn-copy").click());
  await waitFor("the fallback copy", async () => (await page.getAttribute("#copy-use", "href")) === "#i-check");
  await assertClean(page, watch);
  await context.close();
});

test("refusal in Hindi shows the translated body; language switch is stored and posted; Urdu is right to left",
  { timeout: 120000 }, async () => {
    const agent = await agentFor("lang");
    let { context, page, watch } = await openPage(browser, { locale: "hi-IN" });
    await page.goto(agent.url);
    await waitForView(page, "terms");
    assert.equal(await page.getAttribute("html", "lang"), "hi");
    assert.equal(await text(page, "#view-terms h1"), DICT.hi["terms.h1"]);
    assert.equal(await page.title(), DICT.hi["app.title"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("varnolt.lang")), null,
      "a language taken from the browser is not stored");
    await page.check("#agree");
    await checkView(page, watch, "terms");
    await screenshot(page, "hi-terms.png");
    await page.click("#btn-continue");
    await waitForView(page, "code");
    await checkView(page, watch, "code");
    await screenshot(page, "hi-code.png");

    await page.fill("#code", "000000002");
    await page.click("#btn-join");
    await waitForView(page, "error");
    assert.equal(await text(page, "#err-h"), DICT.hi["reason.refused.h"]);
    assert.equal(await text(page, "#err-p"), DICT.hi["error.refused.p"], "never the portal's English sentence");
    await checkView(page, watch, "error");
    await screenshot(page, "hi-error.png");
    await page.click("#btn-retry");
    await waitForView(page, "code");

    // The picker: every language by its own name, in the order of the English names.
    const options = await page.$$eval("#lang option", (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.map((o) => o[0]),
      ["as", "bn", "en", "gu", "hi", "kn", "ml", "mr", "or", "pa", "ta", "te", "ur"]);
    for (const [code, label] of options) assert.equal(label, DICT[code]["lang.native"]);
    assert.equal(await page.inputValue("#lang"), "hi");

    const posted = page.waitForRequest((r) => r.url().endsWith("/api/lang"));
    await page.selectOption("#lang", "ta");
    assert.deepEqual(JSON.parse((await posted).postData()), { lang: "ta" });
    assert.equal(await text(page, "#view-code h1"), DICT.ta["code.h1"]);
    assert.equal(await page.getAttribute("#code", "placeholder"), DICT.ta["code.placeholder"]);
    assert.equal(await page.getAttribute("#btn-copy", "aria-label"), DICT.ta["footer.copy"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("varnolt.lang")), "ta");
    await waitFor("the agent to hold ta", async () => (await agent.api("GET", "/api/state")).lang === "ta");
    await page.reload();
    // The agent still reports the refusal, so a fresh page opens on it (the reload goes through the
    // forbidden page, whose one 403 takes the tab back with the token it kept).
    await waitForView(page, "error");
    watch.console = watch.console.filter((t) => !/status of 403/.test(t));
    assert.equal(await page.getAttribute("html", "lang"), "ta", "the stored choice wins over the browser's");
    await page.click("#btn-retry");
    await waitForView(page, "code");

    await page.selectOption("#lang", "ur");
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    const globe = await page.locator(".picker-globe").boundingBox();
    const chevron = await page.locator(".picker-chevron").boundingBox();
    assert.ok(globe.x > chevron.x, "right to left, the globe sits right of the chevron");
    await checkView(page, watch, "code");
    await screenshot(page, "ur-code.png");
    await page.selectOption("#lang", "en");
    assert.equal(await page.getAttribute("html", "dir"), "ltr");
    await page.selectOption("#lang", "ta");
    await context.close();

    // A fresh browser without a stored choice takes the agent's language from the first snapshot,
    // without storing or posting it.
    ({ context, page, watch } = await openPage(browser));
    await page.goto(agent.url);
    await waitFor("Tamil from the first snapshot", async () => (await page.getAttribute("html", "lang")) === "ta");
    await waitForView(page, "error");
    assert.equal(await text(page, "#err-p"), DICT.ta["error.refused.p"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("varnolt.lang")), null);
    assert.equal(watch.requests.filter((r) => r.url.endsWith("/api/lang")).length, 0);
    await assertClean(page, watch);
    await context.close();

    // A stored choice of Hindi stays, whatever the agent holds.
    ({ context, page, watch } = await openPage(browser, { storage: { "varnolt.lang": "hi" } }));
    await page.goto(agent.url);
    await waitForView(page, "error");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.getAttribute("html", "lang"), "hi");
    await assertClean(page, watch);
    await context.close();
  });

test("busy while a join is at the portal, then unreachable when the portal drops the connection",
  { timeout: 120000 }, async () => {
  const stalling = await startStallingPortal();
  cleanups.push(() => stalling.close());
  const agent = await agentFor("busy", stalling);
  const { context, page, watch } = await openPage(browser);
  await page.goto(agent.url);
  await acceptTerms(page);

  // A join from elsewhere holds the agent's join lock while the portal does not answer. The polls are
  // held back meanwhile: the next snapshot says "joining" for that other join and takes the page
  // there, as it should.
  const first = agent.api("POST", "/api/join", { code: "111222333" });
  await waitFor("the agent at the portal", () => stalling.held() > 0);
  let openGate;
  const gate = new Promise((r) => (openGate = r));
  await page.route("**/api/state", async (route) => {
    await gate;
    await route.continue();
  });
  await page.fill("#code", "444555666");
  await page.click("#btn-join");
  await waitForView(page, "error");
  assert.equal(await text(page, "#err-h"), DICT.en["reason.busy.h"]);
  assert.equal(await text(page, "#err-p"), DICT.en["reason.busy.p"]);
  assert.equal(await page.getAttribute("#err-icon", "class"), "big-icon big-icon-warn");
  assert.equal(await page.getAttribute("#err-use", "href"), "#i-clock");
  await checkView(page, watch, "error");
  openGate();
  await waitForView(page, "session");
  assert.equal(await page.getAttribute("#status", "class"), "status is-joining");

  // The portal drops the connection: the agent's own snapshot turns to the unreachable error.
  stalling.release();
  assert.equal((await first).reason, "unreachable");
  await waitForView(page, "error");
  assert.equal(await text(page, "#err-h"), DICT.en["reason.unreachable.h"]);
  await page.click("#btn-retry");
  await waitForView(page, "code");
  await page.fill("#code", "777888999");
  const reply = page.waitForResponse((r) => r.url().endsWith("/api/join"));
  await page.click("#btn-join");
  assert.equal((await (await reply).json()).reason, "unreachable");
  await waitForView(page, "error");
  assert.equal(await text(page, "#err-h"), DICT.en["reason.unreachable.h"]);
  assert.equal(await text(page, "#err-p"), DICT.en["reason.unreachable.p"]);
  assert.equal(await page.getAttribute("#err-icon", "class"), "big-icon big-icon-warn");
  assert.equal(await page.getAttribute("#err-use", "href"), "#i-wifi-off");
  await checkView(page, watch, "error");
  await context.close();
});

test("closed view when the agent stops answering, and back when it answers again", { timeout: 120000 }, async () => {
  const agent = await agentFor("closed");
  const { context, page, watch } = await openPage(browser);
  watch.allowNetworkFailures = true;
  await page.goto(agent.url);
  await acceptTerms(page);

  // Polls that fail: one failure keeps the view, the second shows the closed view, and the next good
  // answer brings the code view back.
  await page.route("**/api/state", (route) => route.abort("connectionrefused"));
  await page.waitForEvent("requestfailed", (r) => r.url().endsWith("/api/state"));
  assert.equal(await visibleView(page), "code", "one failed poll keeps the view");
  await waitForView(page, "closed", 8000);
  await checkView(page, watch, "closed");
  await page.unroute("**/api/state");
  await waitForView(page, "code", 8000);

  // The agent killed outright: its port refuses, and the page says so.
  await agent.child.stop("SIGKILL");
  await waitForView(page, "closed", 10000);
  await checkView(page, watch, "closed");
  await screenshot(page, "en-light-closed.png");
  await context.close();
});

test("dark palette", { timeout: 120000 }, async () => {
  const agent = await agentFor("dark");
  const { context, page, watch } = await openPage(browser, { colorScheme: "dark" });
  await page.goto(agent.url);
  await waitForView(page, "terms");
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(11, 18, 32)");
  await page.check("#agree");
  await checkView(page, watch, "terms");
  await screenshot(page, "en-dark-terms.png");
  await page.click("#btn-continue");
  await waitForView(page, "code");
  await checkView(page, watch, "code");
  await screenshot(page, "en-dark-code.png");
  await page.fill("#code", "000000003");
  await page.click("#btn-join");
  await waitForView(page, "error");
  await checkView(page, watch, "error");
  await screenshot(page, "en-dark-error.png");
  await context.close();
});

test("views drawn from snapshots and join replies the agent may send",
  { timeout: 120000 }, async () => {
  const agent = await agentFor("render");
  const { context, page, watch } = await openPage(browser);
  const base = {
    version: "1.1.0", device: "ZORV-0A1B-2C3D-4E5F", session: "idle", message: "", reason: "",
    portal: "https://portal.example:8443/base", lang: "en", acceptedTerms: true, termsUrl: "", capability: "view",
  };
  let snap = base;
  await page.route("**/api/state", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snap) }));

  const cases = [
    { name: "expired", s: { session: "expired" }, view: "error", h: "error.expired.h", p: "error.expired.p",
      icon: "i-clock", tone: "warn" },
    { name: "refused for an unknown reason", s: { session: "refused", reason: "quota", message: "No more today." },
      view: "error", h: "error.refused.h", text: "No more today.", icon: "i-circle-alert", tone: "bad" },
    { name: "local failure", s: { session: "error", reason: "local", message: "Could not start." }, view: "error",
      h: "error.error.h", p: "error.error.p", icon: "i-circle-alert", tone: "bad" },
    { name: "untrusted", s: { session: "error", reason: "untrusted" }, view: "error", h: "reason.untrusted.h",
      p: "reason.untrusted.p", icon: "i-circle-alert", tone: "bad" },
    { name: "empty", s: { session: "error", reason: "empty" }, view: "error", h: "reason.empty.h", p: "reason.empty.p",
      icon: "i-circle-alert", tone: "warn" },
    { name: "connected with control", s: { session: "connected", capability: "control" }, view: "session",
      h: "session.connected.h", p: "session.control.p", status: "is-connected", core: "i-check",
      cap: ["i-pointer", "session.cap.control"], buttons: ["btn-stop"] },
    { name: "connected to view", s: { session: "connected" }, view: "session", h: "session.connected.h",
      p: "session.view.p", status: "is-connected", core: "i-check", cap: ["i-eye", "session.cap.view"],
      buttons: ["btn-stop"] },
    { name: "ended", s: { session: "ended" }, view: "session", h: "session.ended.h", p: "session.ended.p",
      status: "is-ended", core: "i-check", buttons: ["btn-again", "btn-close"] },
    { name: "ended: the customer let nobody in", s: { session: "ended", reason: "declined" }, view: "session",
      h: "session.declined.h", p: "session.declined.p", status: "is-ended", core: "i-check",
      buttons: ["btn-again", "btn-close"] },
    { name: "ended: the relay went away", s: { session: "ended", reason: "lost" }, view: "session",
      h: "session.lost.h", p: "session.lost.p", status: "is-ended", core: "i-check",
      buttons: ["btn-again", "btn-close"] },
    { name: "ended for a reason the page does not know", s: { session: "ended", reason: "later" }, view: "session",
      h: "session.ended.h", p: "session.ended.p", status: "is-ended", core: "i-check",
      buttons: ["btn-again", "btn-close"] },
    { name: "the engineer could not be reached through the relay", s: { session: "error", reason: "relay" },
      view: "error", h: "reason.relay.h", p: "reason.relay.p", icon: "i-wifi-off", tone: "warn" },
    { name: "terms not accepted", s: { acceptedTerms: false, session: "connected" }, view: "terms" },
  ];
  for (const c of cases) {
    snap = { ...base, ...c.s };
    await page.goto(agent.url);
    await waitForView(page, c.view);
    if (c.view === "error") {
      assert.equal(await text(page, "#err-h"), DICT.en[c.h], c.name);
      assert.equal(await text(page, "#err-p"), c.text ?? DICT.en[c.p], c.name);
      assert.equal(await page.getAttribute("#err-use", "href"), `#${c.icon}`, c.name);
      assert.equal(await page.getAttribute("#err-icon", "class"), `big-icon big-icon-${c.tone}`, c.name);
    }
    if (c.view === "session") {
      assert.equal(await text(page, "#status-h"), DICT.en[c.h], c.name);
      assert.equal(await text(page, "#status-p"), DICT.en[c.p], c.name);
      assert.equal(await page.getAttribute("#status", "class"), `status ${c.status}`, c.name);
      assert.equal(await page.getAttribute("#status-use", "href"), `#${c.core}`, c.name);
      assert.equal(await page.isVisible("#cap-pill"), Boolean(c.cap), c.name);
      if (c.cap) {
        assert.equal(await page.getAttribute("#cap-use", "href"), `#${c.cap[0]}`, c.name);
        assert.equal(await text(page, "#cap-text"), DICT.en[c.cap[1]], c.name);
      }
      for (const id of ["btn-stop", "btn-again", "btn-close"]) {
        assert.equal(await page.isVisible(`#${id}`), c.buttons.includes(id), `${c.name}: ${id}`);
      }
    }
    await checkView(page, watch, c.view);
  }
  assert.equal(await text(page, "#portal"), "portal.example:8443");
  assert.equal(await text(page, "#device"), base.device);

  // After an ended session, "again" goes back to the code screen while the snapshot still says ended.
  snap = { ...base, session: "ended" };
  await page.goto(agent.url);
  await waitForView(page, "session");
  await page.click("#btn-again");
  await waitForView(page, "code");
  await new Promise((r) => setTimeout(r, 1700));
  assert.equal(await visibleView(page), "code", "the next poll keeps the code screen");

  // An accepted join shows joining at once and for six seconds, though the snapshots still say idle.
  snap = { ...base };
  await page.route("**/api/join", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, session: "joining" }) }));
  await page.fill("#code", "123456789");
  await page.click("#btn-join");
  await waitForView(page, "session");
  const joinedAt = Date.now();
  assert.equal(await page.getAttribute("#status", "class"), "status is-joining");
  await waitForView(page, "code", 9000);
  const shown = Date.now() - joinedAt;
  assert.ok(shown >= 5500, `joining was shown for ${shown} ms`);
  await context.close();
});

// The engineer went while the customer was deciding: the agent answers the click with 409 and has
// taken the request out of its state. The page lets it go without an error of its own.
test("an answer for a request that has gone is taken quietly", { timeout: 60000 }, async () => {
  const agent = await agentFor("consent-gone");
  const { context, page, watch } = await openPage(browser);
  const base = {
    version: "1.1.0", device: "ZORV-0A1B-2C3D-4E5F", session: "idle", message: "", reason: "",
    portal: "https://portal.example", lang: "en", acceptedTerms: true, termsUrl: "", capability: "view",
  };
  let snap = {
    ...base,
    request: { device: "desk-7", id: "r9", remote: "192.0.2.7:50123", role: "admin", secondsLeft: 30, subject: "ana" },
  };
  let polls = 0;
  await page.route("**/api/state", (route) => {
    polls++;
    route.fulfill({ contentType: "application/json", body: JSON.stringify(snap) });
  });
  const answered = [];
  await page.route("**/api/consent", (route) => {
    answered.push(route.request().postDataJSON());
    snap = { ...base };
    route.fulfill({
      status: 409, contentType: "application/json",
      body: JSON.stringify({ message: "That request is no longer waiting for an answer.", ok: false }),
    });
  });
  await page.goto(agent.url);
  await waitForView(page, "request");
  const before = polls;
  await page.click("#btn-allow");
  await waitForView(page, "code");
  assert.deepEqual(answered, [{ id: "r9", answer: "allow" }]);
  await waitFor("a poll after the answer", () => polls > before);
  assert.equal(await visibleView(page), "code", "no error view");
  // The browser itself notes the 409 in its console; nothing else is said.
  watch.console = watch.console.filter((line) => !/status of 409/.test(line));
  await checkView(page, watch, "code");
  await context.close();
});

test("an engineer's request: shown before everything, answered by its id, gone once answered; a live session's Stop",
  { timeout: 120000 }, async () => {
  const agent = await agentFor("consent");
  const { context, page, watch } = await openPage(browser);
  const base = {
    version: "1.1.0", device: "ZORV-0A1B-2C3D-4E5F", session: "idle", message: "", reason: "",
    portal: "https://portal.example", lang: "en", acceptedTerms: false, termsUrl: "", capability: "view",
  };
  const request = {
    device: "desk-7", id: "r7", remote: "192.0.2.7:50123", role: "admin", secondsLeft: 42,
    subject: "ana <b>@portal",
  };
  let snap = { ...base, request };
  const posted = [];
  await page.route("**/api/state", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snap) }));
  for (const call of ["consent", "stop"]) {
    await page.route(`**/api/${call}`, (route) => {
      posted.push({ call, body: route.request().postDataJSON() });
      if (call === "consent") {
        // The agent forgets the request once it is answered; the rest of its state stays.
        const { request: _answered, ...rest } = snap;
        snap = rest;
      }
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true }) });
    });
  }

  // Even before the terms are accepted: the engineer is waiting now.
  await page.goto(agent.url);
  await waitForView(page, "request");
  assert.equal(await text(page, "#request-h"), DICT.en["request.h"]);
  assert.equal(await text(page, "#request-subject"), "ana <b>@portal", "shown as text, not markup");
  assert.equal(await text(page, "#request-role"), "admin");
  assert.equal(await text(page, "#request-remote"), "192.0.2.7:50123");
  assert.equal(await text(page, "#request-device"), "desk-7");
  assert.equal(await text(page, "#request-left"), DICT.en["request.left"].replace("{n}", "42"));
  await checkView(page, watch, "request");
  await screenshot(page, "en-request.png");
  await page.click("#btn-allow-control");
  await waitForView(page, "terms");
  assert.deepEqual(posted, [{ call: "consent", body: { id: "r7", answer: "control" } }]);

  // Deny and Allow viewing send their own words.
  for (const [button, word] of [["#btn-deny", "deny"], ["#btn-allow", "allow"]]) {
    posted.length = 0;
    snap = { ...base, acceptedTerms: true, request: { ...request, id: `r-${word}` } };
    await page.goto(agent.url);
    await waitForView(page, "request");
    await page.click(button);
    await waitForView(page, "code");
    assert.deepEqual(posted, [{ call: "consent", body: { id: `r-${word}`, answer: word } }]);
  }

  // A live session names the engineer and the time, and its Stop ends it without closing the tool.
  posted.length = 0;
  snap = { ...base, acceptedTerms: true, session: "connected", capability: "control",
           engineer: "ana@portal at 192.0.2.7:50123", since: "2026-12-15T18:00:00Z" };
  await page.goto(agent.url);
  await waitForView(page, "session");
  const who = await text(page, "#live-who");
  assert.ok(who.startsWith("ana@portal at 192.0.2.7:50123, since "), who);
  assert.equal(await page.getAttribute("#btn-stop", "title"), DICT.en["session.stopLiveTitle"]);
  await checkView(page, watch, "session");
  await page.click("#btn-stop");
  await waitFor("the stop call", () => posted.length === 1);
  assert.deepEqual(posted, [{ call: "stop", body: {} }]);
  assert.equal(await page.evaluate(() => document.getElementById("confirm").open), false, "no confirm dialog");
  snap = { ...snap, session: "ended" };
  await waitForView(page, "session");
  await waitFor("the ended view", async () => (await text(page, "#status-h")) === DICT.en["session.ended.h"]);
  assert.ok((await text(page, "#live-who")).startsWith("ana@portal"));
  await context.close();
});

// A code that grants viewing only: the request offers Deny and Allow viewing, and says why there is
// no control; the next request, from the local network, offers control again. In another language
// the line and the texts of how such a session ends are that language's.
test("a view-only request offers no control; the ways a relayed session ends, in Hindi too",
  { timeout: 120000 }, async () => {
  const agent = await agentFor("view-only");
  const base = {
    version: "1.1.0", device: "ZORV-0A1B-2C3D-4E5F", session: "joining", message: "", reason: "",
    portal: "https://portal.example", lang: "en", acceptedTerms: true, termsUrl: "", capability: "view",
  };
  const request = {
    device: "desk-7", id: "r1", remote: "relay relay.example", role: "support", secondsLeft: 50, subject: "ana",
    viewOnly: true,
  };
  let snap = { ...base, request };
  const answers = [];
  for (const lang of ["en", "hi"]) {
    const { context, page, watch } = await openPage(browser, { storage: { "varnolt.lang": lang } });
    await page.route("**/api/state", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(snap) }));
    await page.route("**/api/consent", (route) => {
      answers.push(route.request().postDataJSON());
      snap = { ...base, session: "ended", reason: "declined" };
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true }) });
    });
    snap = { ...base, request: { ...request, id: `r-${lang}` } };
    await page.goto(agent.url);
    await waitForView(page, "request");
    assert.equal(await page.isVisible("#btn-allow-control"), false, `${lang}: no control offered`);
    assert.equal(await page.isVisible("#btn-allow"), true, lang);
    assert.equal(await page.isVisible("#btn-deny"), true, lang);
    assert.equal(await page.isVisible("#request-view-only"), true, lang);
    assert.equal(await text(page, "#request-view-only"), DICT[lang]["request.viewOnly"], lang);
    await checkView(page, watch, "request");
    if (lang === "en") {
      // A request from the local network next: control is offered again and the line goes.
      snap = { ...base, request: { ...request, id: "r-lan", remote: "192.0.2.7:50123", viewOnly: undefined } };
      await waitFor("the next request", async () => page.isVisible("#btn-allow-control"));
      assert.equal(await page.isVisible("#request-view-only"), false);
      snap = { ...base, request: { ...request, id: `r-${lang}` } };
      await waitFor("the view-only request again", async () => page.isVisible("#request-view-only"));
    }

    // Denied: the ended view says nobody was let in, with the way back to a fresh code.
    await page.click("#btn-deny");
    await waitForView(page, "session");
    await waitFor(`${lang}: the declined heading`,
      async () => (await text(page, "#status-h")) === DICT[lang]["session.declined.h"]);
    assert.equal(await text(page, "#status-p"), DICT[lang]["session.declined.p"]);
    assert.equal(await page.isVisible("#btn-again"), true);
    await checkView(page, watch, "session");

    // The relay went away during the session.
    snap = { ...base, session: "ended", reason: "lost" };
    await waitFor(`${lang}: the lost heading`, async () => (await text(page, "#status-h")) === DICT[lang]["session.lost.h"]);
    assert.equal(await text(page, "#status-p"), DICT[lang]["session.lost.p"]);

    // The relay could not be reached at all.
    snap = { ...base, session: "error", reason: "relay" };
    await waitForView(page, "error");
    assert.equal(await text(page, "#err-h"), DICT[lang]["reason.relay.h"]);
    assert.equal(await text(page, "#err-p"), DICT[lang]["reason.relay.p"]);
    await checkView(page, watch, "error");
    await context.close();
  }
  assert.deepEqual(answers, [{ id: "r-en", answer: "deny" }, { id: "r-hi", answer: "deny" }]);
});
