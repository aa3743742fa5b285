// The customer's window: polls the agent's state, shows one view at a time and sends the customer's
// actions back. Talks only to its own origin; every text comes from i18n.json by key.
"use strict";
(function () {
  const TOKEN = typeof window.VARNOLT_TOKEN === "string" ? window.VARNOLT_TOKEN : "";
  const SS_TOKEN = "varnolt.token";
  // The token came in the address: it leaves the address bar (and the tab's history) and stays in
  // this tab's session storage, where the agent's "forbidden" page finds it again after a reload.
  try {
    if (TOKEN) window.sessionStorage.setItem(SS_TOKEN, TOKEN);
  } catch (e) {
    // no storage: a reload then shows the "forbidden" page
  }
  try {
    const address = new URL(window.location.href);
    if (address.searchParams.has("t")) {
      address.searchParams.delete("t");
      window.history.replaceState(window.history.state, "", address.pathname + address.search + address.hash);
    }
  } catch (e) {
    // the address stays as it was
  }
  const POLL_MS = 1500;
  const SLOW_MS = 3000; // after two failed polls in a row: the agent is probably gone
  const OPTIMISTIC_MS = 6000; // how long an accepted join shows as joining without the agent saying so
  const COPIED_MS = 2000;
  const LS_LANG = "varnolt.lang";
  const RTL = new Set(["ur"]);
  // English names only order the picker; the labels are each language's own name.
  const ENGLISH = {
    as: "Assamese", bn: "Bengali", en: "English", gu: "Gujarati", hi: "Hindi", kn: "Kannada", ml: "Malayalam",
    mr: "Marathi", or: "Odia", pa: "Punjabi", ta: "Tamil", te: "Telugu", ur: "Urdu",
  };
  const KNOWN = new Set(["unreachable", "refused", "untrusted", "busy", "empty", "relay"]);
  // Why a session ended, when the agent says: each has its own texts; no reason keeps the plain ones.
  const ENDED = new Set(["declined", "lost"]);
  const VIEWS = ["loading", "terms", "request", "code", "session", "error", "closed", "stopped"];

  let dict = { en: {} };
  let lang = "en";
  let state = null;
  let failures = 0;
  let pollTimer = 0;
  let copiedTimer = 0;
  let optimisticTimer = 0;
  let pollSeq = 0;
  const local = {
    view: null, submitting: false, err: null, terms: false,
    optimistic: false, quitting: false, stopped: false, closed: false,
    answering: false, answered: "",
  };

  const $ = (id) => document.getElementById(id);
  const has = (obj, key) => obj !== null && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, key);

  function t(key) {
    const cur = dict[lang];
    if (has(cur, key) && typeof cur[key] === "string") return cur[key];
    if (has(dict.en, key) && typeof dict.en[key] === "string") return dict.en[key];
    return key;
  }

  // Every call carries the token; the reply is read as JSON whatever its status.
  async function api(method, path, body, extra) {
    const opts = {
      method,
      headers: { "X-Varnolt-Token": TOKEN, Accept: "application/json" },
      cache: "no-store",
      credentials: "same-origin",
    };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    if (extra) Object.assign(opts, extra);
    const res = await fetch(path, opts);
    return res.json();
  }

  function storedLang() {
    try {
      const v = window.localStorage.getItem(LS_LANG);
      return v && has(dict, v) ? v : null;
    } catch (e) {
      return null; // storage that cannot be read counts as no choice
    }
  }

  // Only links to web pages are followed; anything else shows as text.
  function webAddress(text) {
    try {
      const u = new URL(text);
      return u.protocol === "https:" || u.protocol === "http:" ? u : null;
    } catch (e) {
      return null;
    }
  }

  async function loadDict() {
    try {
      const res = await fetch("i18n.json", { cache: "no-store", credentials: "same-origin" });
      const d = await res.json();
      if (has(d, "en") && d.en !== null && typeof d.en === "object") return d;
    } catch (e) {
      // fall through: every text shows its key
    }
    return { en: {} };
  }

  function chooseLang() {
    const stored = storedLang();
    if (stored) return stored;
    for (const pref of navigator.languages || [navigator.language || ""]) {
      const base = String(pref).split("-")[0].toLowerCase();
      if (base && has(dict, base)) return base;
    }
    return "en";
  }

  function buildPicker() {
    const sel = $("lang");
    const codes = Object.keys(dict).sort((a, b) => {
      const na = has(ENGLISH, a) ? ENGLISH[a] : a;
      const nb = has(ENGLISH, b) ? ENGLISH[b] : b;
      return na < nb ? -1 : na > nb ? 1 : 0;
    });
    sel.textContent = "";
    for (const code of codes) {
      const opt = document.createElement("option");
      opt.value = code;
      const native = has(dict[code], "lang.native") ? dict[code]["lang.native"] : "";
      opt.textContent = native || code;
      opt.lang = code;
      sel.appendChild(opt);
    }
    sel.value = lang;
  }

  function applyLang() {
    const root = document.documentElement;
    root.lang = lang;
    root.dir = RTL.has(lang) ? "rtl" : "ltr";
    document.title = t("app.title");
    for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
    for (const el of document.querySelectorAll("[data-i18n-title]")) el.title = t(el.dataset.i18nTitle);
    for (const el of document.querySelectorAll("[data-i18n-aria]")) el.setAttribute("aria-label", t(el.dataset.i18nAria));
    for (const el of document.querySelectorAll("[data-i18n-ph]")) el.placeholder = t(el.dataset.i18nPh);
    if ($("btn-case").getAttribute("aria-expanded") === "true") $("btn-case-label").textContent = t("code.caseHide");
    if ($("btn-copy").classList.contains("is-done")) $("copied").textContent = t("footer.copied");
    $("lang").value = lang;
  }

  function changeLang(code, remember) {
    if (!has(dict, code)) return;
    lang = code;
    applyLang();
    render();
    if (!remember) return;
    try {
      window.localStorage.setItem(LS_LANG, code);
    } catch (e) {
      // a window without storage still works in the chosen language
    }
    api("POST", "/api/lang", { lang: code }).catch(() => {});
  }

  // ---- polling ----

  function schedule(ms) {
    clearTimeout(pollTimer);
    pollTimer = setTimeout(() => poll(true), ms);
  }

  async function poll(now) {
    if (local.stopped) return;
    if (!now) {
      schedule(POLL_MS);
      return;
    }
    clearTimeout(pollTimer);
    pollTimer = 0;
    const seq = ++pollSeq;
    let snap = null;
    try {
      snap = await api("GET", "/api/state");
    } catch (e) {
      snap = null;
    }
    // A later poll has started meanwhile: its answer is the newer one.
    if (seq !== pollSeq || local.stopped) return;
    if (snap !== null && typeof snap === "object" && typeof snap.session === "string") {
      failures = 0;
      local.closed = false;
      takeIn(snap);
      schedule(POLL_MS);
      return;
    }
    failures++;
    if (failures >= 2 && !local.quitting && !local.stopped) {
      local.closed = true;
      render();
    }
    schedule(failures >= 2 ? SLOW_MS : POLL_MS);
  }

  function takeIn(snap) {
    const first = state === null;
    state = snap;
    if (snap.session === "joining" || snap.session === "connected") {
      local.optimistic = false;
      local.view = null;
      local.err = null;
    }
    if (snap.acceptedTerms === true) local.terms = false;
    if (first && typeof snap.lang === "string" && snap.lang && snap.lang !== "en" && has(dict, snap.lang) &&
        storedLang() === null) {
      changeLang(snap.lang, false);
    }
    render();
    if (first && chooseView() === "code") $("code").focus();
  }

  // ---- choosing and drawing the view ----

  function sessionWord() {
    let word = state && typeof state.session === "string" && state.session ? state.session : "idle";
    if (local.optimistic && word !== "joining" && word !== "connected") word = "joining";
    return word;
  }

  function chooseView() {
    if (local.stopped) return "stopped";
    if (local.quitting) return "session";
    if (local.closed) return "closed";
    if (!state) return "loading";
    // An engineer waiting for the customer's answer comes before everything else on the page.
    if (pendingRequest()) return "request";
    if (state.acceptedTerms !== true && !local.terms) return "terms";
    if (local.err) return "error";
    const word = sessionWord();
    if (local.view === "code" && word !== "joining" && word !== "connected") return "code";
    if (word === "joining" || word === "connected" || word === "ended") return "session";
    if (word === "refused" || word === "expired" || word === "error") return "error";
    return "code";
  }

  // The request the agent shows, unless this page has just answered it.
  function pendingRequest() {
    const r = state && state.request;
    if (r === null || typeof r !== "object" || typeof r.id !== "string" || r.id === local.answered) return null;
    return r;
  }

  function render() {
    const view = chooseView();
    for (const name of VIEWS) $("view-" + name).hidden = name !== view;
    if (view === "request") renderRequest();
    else if (view === "terms") renderTerms();
    else if (view === "code") renderCode();
    else if (view === "session") renderSession();
    else if (view === "error") renderError();
    renderFooter();
  }

  function renderRequest() {
    const r = pendingRequest();
    const text = (v) => (typeof v === "string" ? v : "");
    $("request-subject").textContent = text(r.subject);
    $("request-role").textContent = text(r.role);
    $("request-remote").textContent = text(r.remote);
    $("request-device").textContent = text(r.device);
    const left = Number.isInteger(r.secondsLeft) && r.secondsLeft >= 0 ? r.secondsLeft : 0;
    $("request-left").textContent = t("request.left").replace("{n}", String(left));
    for (const id of ["btn-deny", "btn-allow", "btn-allow-control"]) $(id).disabled = local.answering;
    // A code that grants viewing only: no control is offered, and the page says why.
    const viewOnly = r.viewOnly === true;
    $("btn-allow-control").hidden = viewOnly;
    $("request-view-only").hidden = !viewOnly;
  }

  async function answer(word) {
    const r = pendingRequest();
    if (!r || local.answering) return;
    local.answering = true;
    render();
    try {
      await api("POST", "/api/consent", { id: r.id, answer: word });
    } catch (e) {
      // The agent counts no answer as no: nothing more to do here.
    }
    local.answering = false;
    local.answered = r.id;
    render();
    poll(true);
  }

  function sinceText(since) {
    const d = typeof since === "string" ? new Date(since) : null;
    if (!d || Number.isNaN(d.getTime())) return "";
    return d.toLocaleTimeString(document.documentElement.lang || undefined, { hour: "2-digit", minute: "2-digit" });
  }

  function liveSession() {
    return state && sessionWord() === "connected" && typeof state.engineer === "string" && state.engineer !== "";
  }

  async function stopLive() {
    try {
      await api("POST", "/api/stop", {});
    } catch (e) {
      // The next poll shows whether the session ended.
    }
    poll(true);
  }

  function renderTerms() {
    const ticked = $("agree").checked;
    const btn = $("btn-continue");
    btn.disabled = !ticked || local.submitting;
    btn.title = t(ticked ? "terms.continueTitle" : "terms.continueDisabled");
    const link = $("terms-link");
    const url = state && typeof state.termsUrl === "string" ? webAddress(state.termsUrl) : null;
    if (url) link.href = url.href;
    link.hidden = !url;
  }

  function codeDigits() {
    return $("code").value.replace(/\D/g, "").slice(0, 9);
  }

  function renderCode() {
    const complete = codeDigits().length === 9;
    const btn = $("btn-join");
    btn.disabled = !complete || local.submitting;
    btn.title = t(complete ? "code.submitTitle" : "code.submitDisabled");
    $("btn-join-label").textContent = t(local.submitting ? "code.sending" : "code.submit");
  }

  function renderSession() {
    const word = local.quitting ? "stopping" : sessionWord();
    $("status").className = "status is-" + word;
    const core = { joining: "i-link", connected: "i-check", ended: "i-check", stopping: "i-power" };
    $("status-use").setAttribute("href", "#" + (has(core, word) ? core[word] : "i-link"));
    let h = "session.joining.h";
    let p = "session.joining.p";
    if (word === "connected") {
      h = "session.connected.h";
      p = state && state.capability === "control" ? "session.control.p" : "session.view.p";
    } else if (word === "ended") {
      const why = state && typeof state.reason === "string" && ENDED.has(state.reason) ? state.reason : "ended";
      h = "session." + why + ".h";
      p = "session." + why + ".p";
    } else if (word === "stopping") {
      h = "stopping.h";
      p = "stopping.p";
    }
    $("status-h").textContent = t(h);
    $("status-p").textContent = t(p);
    const control = state && state.capability === "control";
    $("cap-pill").hidden = word !== "connected";
    $("cap-use").setAttribute("href", control ? "#i-pointer" : "#i-eye");
    $("cap-text").textContent = t(control ? "session.cap.control" : "session.cap.view");
    $("btn-stop").hidden = word !== "joining" && word !== "connected";
    $("btn-stop").title = t(liveSession() ? "session.stopLiveTitle" : "session.stopTitle");
    const who = state && typeof state.engineer === "string" ? state.engineer : "";
    const whoLine = $("live-who");
    whoLine.hidden = !who || (word !== "connected" && word !== "ended");
    whoLine.textContent = t("session.live.who").replace("{who}", who).replace("{time}", sinceText(state && state.since));
    $("btn-again").hidden = word !== "ended";
    $("btn-close").hidden = word !== "ended";
  }

  // The portal's own sentence is English: it is shown only in an English window.
  function refusalBody(message) {
    return document.documentElement.lang.startsWith("en") && message ? message : t("error.refused.p");
  }

  function renderError() {
    const src = local.err || (state ? { kind: state.session, reason: state.reason, message: state.message } : {});
    const reason = typeof src.reason === "string" ? src.reason : "";
    const kind = typeof src.kind === "string" && src.kind ? src.kind : "error";
    const message = typeof src.message === "string" ? src.message : "";
    let prefix;
    let refused;
    if (KNOWN.has(reason)) {
      prefix = "reason." + reason;
      refused = reason === "refused";
    } else {
      prefix = "error." + (kind === "refused" || kind === "expired" ? kind : "error");
      refused = kind === "refused";
    }
    $("err-h").textContent = t(prefix + ".h");
    $("err-p").textContent = refused ? refusalBody(message) : t(prefix + ".p");
    const looks = {
      "reason.unreachable": ["i-wifi-off", "warn"],
      "reason.relay": ["i-wifi-off", "warn"],
      "reason.busy": ["i-clock", "warn"],
      "reason.empty": ["i-circle-alert", "warn"],
      "error.expired": ["i-clock", "warn"],
    };
    const [icon, tone] = has(looks, prefix) ? looks[prefix] : ["i-circle-alert", "bad"];
    $("err-use").setAttribute("href", "#" + icon);
    $("err-icon").className = "big-icon big-icon-" + tone;
  }

  function renderFooter() {
    if (!state) return;
    if (typeof state.device === "string") $("device").textContent = state.device;
    if (typeof state.version === "string") $("version").textContent = state.version;
    const link = $("portal");
    const portal = typeof state.portal === "string" ? state.portal : "";
    const url = webAddress(portal);
    link.textContent = url ? url.host : portal;
    if (url) link.href = url.href;
    else link.removeAttribute("href");
    link.hidden = portal === "";
    document.querySelector(".portal-dot").hidden = portal === "";
  }

  // ---- the code field ----

  // Shows the digits in groups of three and puts the caret after the same number of digits.
  function setCode(raw, digitsBeforeCaret) {
    const field = $("code");
    const digits = raw.replace(/\D/g, "").slice(0, 9);
    field.value = digits.replace(/(\d{3})(?=\d)/g, "$1 ");
    const n = Math.min(digitsBeforeCaret, digits.length);
    const pos = n === 0 ? 0 : n + Math.floor((n - 1) / 3);
    if (document.activeElement === field) field.setSelectionRange(pos, pos);
    field.classList.remove("is-invalid");
    field.removeAttribute("aria-invalid");
    $("code-error").hidden = true;
    render();
  }

  function onCodeInput() {
    const field = $("code");
    const caret = field.selectionStart === null ? field.value.length : field.selectionStart;
    setCode(field.value, field.value.slice(0, caret).replace(/\D/g, "").length);
  }

  // A paste is taken whole before the field's length limit can cut it, so a code pasted with words
  // around it still gives its first nine digits.
  function onCodePaste(e) {
    if (!e.clipboardData) return;
    e.preventDefault();
    const field = $("code");
    const text = e.clipboardData.getData("text") || "";
    const start = field.selectionStart === null ? field.value.length : field.selectionStart;
    const end = field.selectionEnd === null ? start : field.selectionEnd;
    const before = field.value.slice(0, start) + text.replace(/\D/g, "");
    setCode(before + field.value.slice(end), before.replace(/\D/g, "").length);
  }

  // ---- actions ----

  async function acceptTerms() {
    if (!$("agree").checked || local.submitting) return;
    local.submitting = true;
    render();
    const line = $("terms-error");
    try {
      const r = await api("POST", "/api/terms", { accepted: true });
      if (r && r.ok === true) {
        local.submitting = false;
        local.terms = true;
        line.hidden = true;
        render();
        setTimeout(() => $("code").focus(), 50);
        poll(true);
        return;
      }
      line.textContent = r && typeof r.message === "string" && r.message ? r.message : t("error.error.p");
    } catch (e) {
      line.textContent = t("error.error.p");
    }
    line.hidden = false;
    local.submitting = false;
    render();
  }

  async function sendCode(e) {
    if (e) e.preventDefault();
    const field = $("code");
    const digits = codeDigits();
    if (digits.length < 9) {
      field.classList.add("is-invalid");
      field.setAttribute("aria-invalid", "true");
      $("code-error").textContent = t("code.invalid");
      $("code-error").hidden = false;
      field.focus();
      return;
    }
    if (local.submitting) return;
    local.submitting = true;
    render();
    let r;
    try {
      r = await api("POST", "/api/join", { caseNumber: $("case").value.trim(), code: digits });
    } catch (err) {
      local.submitting = false;
      local.err = { kind: "error", reason: "", message: "" };
      render();
      return;
    }
    local.submitting = false;
    if (r && r.ok === true) {
      local.view = null;
      local.err = null;
      local.optimistic = true;
      clearTimeout(optimisticTimer);
      optimisticTimer = setTimeout(() => {
        local.optimistic = false;
        render();
      }, OPTIMISTIC_MS);
    } else {
      local.view = null;
      local.err = {
        kind: "refused",
        reason: r && typeof r.reason === "string" ? r.reason : "",
        message: r && typeof r.message === "string" ? r.message : "",
      };
    }
    render();
    poll(true);
  }

  // The browser does not submit a form by Enter while its submit button is disabled, but the
  // customer should still hear why: the check runs either way.
  function onFormKey(e) {
    if (e.key === "Enter" && !e.isComposing && e.target instanceof HTMLInputElement && $("btn-join").disabled) {
      sendCode(e);
    }
  }

  function backToCode() {
    local.err = null;
    local.optimistic = false;
    local.view = "code";
    const field = $("code");
    field.value = "";
    field.classList.remove("is-invalid");
    field.removeAttribute("aria-invalid");
    $("code-error").hidden = true;
    render();
    field.focus();
  }

  function toggleCase() {
    const btn = $("btn-case");
    const open = btn.getAttribute("aria-expanded") !== "true";
    btn.setAttribute("aria-expanded", open ? "true" : "false");
    $("case-wrap").hidden = !open;
    $("btn-case-label").textContent = t(open ? "code.caseHide" : "code.caseToggle");
    if (open) $("case").focus();
  }

  function openConfirm() {
    const dlg = $("confirm");
    if (typeof dlg.showModal === "function") {
      dlg.showModal();
      $("btn-keep").focus();
    } else if (window.confirm(t("confirm.p"))) {
      quit();
    }
  }

  function closeConfirm() {
    const dlg = $("confirm");
    if (dlg.open) dlg.close();
  }

  function quit() {
    closeConfirm();
    if (local.quitting || local.stopped) return;
    local.quitting = true;
    render();
    // keep-alive: the quit still reaches the agent when the tab is closed right after.
    api("POST", "/api/quit", {}, { keepalive: true })
      .catch(() => {})
      .finally(() => {
        clearTimeout(pollTimer);
        pollTimer = 0;
        local.quitting = false;
        local.stopped = true; // shown as done even when the request failed: the agent may be stopping already
        render();
      });
  }

  function copyFallback(text) {
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.className = "offscreen";
    area.setAttribute("aria-hidden", "true");
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  async function copyDevice() {
    const text = (state && typeof state.device === "string" && state.device) || $("device").textContent;
    if (!text) return;
    let ok = false;
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      try {
        await navigator.clipboard.writeText(text);
        ok = true;
      } catch (e) {
        ok = false;
      }
    }
    if (!ok) ok = copyFallback(text);
    if (!ok) return;
    const btn = $("btn-copy");
    btn.classList.add("is-done");
    $("copy-use").setAttribute("href", "#i-check");
    $("copied").textContent = t("footer.copied");
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      btn.classList.remove("is-done");
      $("copy-use").setAttribute("href", "#i-copy");
      $("copied").textContent = "";
    }, COPIED_MS);
  }

  function wire() {
    $("lang").addEventListener("change", (e) => changeLang(e.target.value, true));
    $("agree").addEventListener("change", render);
    $("btn-continue").addEventListener("click", acceptTerms);
    $("code").addEventListener("input", onCodeInput);
    $("code").addEventListener("paste", onCodePaste);
    $("join-form").addEventListener("submit", sendCode);
    $("join-form").addEventListener("keydown", onFormKey);
    $("btn-case").addEventListener("click", toggleCase);
    // A live session's Stop ends it at once; otherwise Stop closes the tool, after asking.
    $("btn-stop").addEventListener("click", () => (liveSession() ? stopLive() : openConfirm()));
    $("btn-deny").addEventListener("click", () => answer("deny"));
    $("btn-allow").addEventListener("click", () => answer("allow"));
    $("btn-allow-control").addEventListener("click", () => answer("control"));
    $("btn-keep").addEventListener("click", closeConfirm);
    $("btn-confirm-stop").addEventListener("click", quit);
    $("btn-close").addEventListener("click", quit);
    $("btn-again").addEventListener("click", backToCode);
    $("btn-retry").addEventListener("click", backToCode);
    $("btn-copy").addEventListener("click", copyDevice);
    // A click whose target is the dialog itself landed on its backdrop, outside the inner body.
    $("confirm").addEventListener("click", (e) => {
      if (e.target === e.currentTarget) closeConfirm();
    });
  }

  async function start() {
    dict = await loadDict();
    lang = chooseLang();
    buildPicker();
    applyLang();
    wire();
    render();
    poll(true);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
