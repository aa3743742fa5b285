// Checks the translation file: the thirteen languages in order, every language with the same keys in
// the same order, no empty text, the English placeholders kept once each, each language written in its
// own script, and no text of another language left in English, whole or in part.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const file = fileURLToPath(new URL("../src/ui/web/i18n.json", import.meta.url));
const raw = readFileSync(file, "utf8");

const LANGS = ["as", "bn", "en", "gu", "hi", "kn", "ml", "mr", "or", "pa", "ta", "te", "ur"];
const KEYS = [
  "lang.native", "app.title", "brand.sub", "lang.label", "lang.title", "loading.text", "terms.h1", "terms.intro",
  "terms.p1", "terms.p2", "terms.p3", "terms.warn", "terms.p4", "terms.p5", "terms.check", "terms.continue",
  "terms.continueTitle", "terms.continueDisabled", "terms.link", "terms.linkTitle", "code.h1", "code.label",
  "code.placeholder", "code.inputTitle", "code.hint", "code.caseToggle", "code.caseToggleTitle", "code.caseHide",
  "code.caseLabel", "code.casePlaceholder", "code.caseTitle", "code.submit", "code.submitTitle",
  "code.submitDisabled", "code.sending", "code.invalid", "session.joining.h", "session.joining.p",
  "session.connected.h", "session.view.p", "session.control.p", "session.cap.view", "session.cap.control",
  "session.ended.h", "session.ended.p", "session.stop", "session.stopTitle", "session.again", "session.againTitle",
  "session.close", "session.closeTitle", "confirm.h", "confirm.p", "confirm.keep", "confirm.keepTitle",
  "confirm.stop", "confirm.stopTitle", "error.refused.h", "error.refused.p", "error.expired.h", "error.expired.p",
  "error.error.h", "error.error.p", "error.retry", "error.retryTitle", "closed.h", "closed.p", "stopped.h",
  "stopped.p", "stopping.h", "stopping.p", "footer.device", "footer.copy", "footer.copyTitle", "footer.copied",
  "footer.version", "footer.portalTitle", "reason.unreachable.h", "reason.unreachable.p", "reason.refused.h",
  "reason.untrusted.h", "reason.untrusted.p", "reason.busy.h", "reason.busy.p", "reason.empty.h", "reason.empty.p",
  "request.h", "request.p", "request.who", "request.from", "request.device", "request.left", "request.deny",
  "request.denyTitle", "request.allow", "request.allowTitle", "request.control", "request.controlTitle",
  "session.live.who", "session.stopLiveTitle", "request.viewOnly", "reason.relay.h", "reason.relay.p",
  "session.declined.h", "session.declined.p", "session.lost.h", "session.lost.p",
];
// The letters each language is written in.
const SCRIPT = {
  as: /[\u0980-\u09FF]/, bn: /[\u0980-\u09FF]/, gu: /[\u0A80-\u0AFF]/, hi: /[\u0900-\u097F]/, kn: /[\u0C80-\u0CFF]/,
  ml: /[\u0D00-\u0D7F]/, mr: /[\u0900-\u097F]/, or: /[\u0B00-\u0B7F]/, pa: /[\u0A00-\u0A7F]/, ta: /[\u0B80-\u0BFF]/,
  te: /[\u0C00-\u0C7F]/, ur: /[\u0600-\u06FF]/,
};
// Texts that are the same in every language: the digit pattern of the code.
const SAME_EVERYWHERE = new Set(["code.placeholder"]);
// The page fills {name} in with a value; it replaces only the first occurrence of each.
const PLACEHOLDER = /\{[A-Za-z]+\}/g;
// Latin letters a translation may keep: the product and maker names and the placeholders.
const KEPT_LATIN = /ZORV|Varnolt|\{[A-Za-z]+\}/g;

let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (e) {
    failures++;
    console.error(`FAIL ${name}: ${e.message}`);
  }
}

const dict = JSON.parse(raw);
check("file layout", () => {
  assert.equal(raw, JSON.stringify(dict, null, 2) + "\n", "two-space indentation, no escaped letters, final line feed");
});
check("languages in order", () => assert.deepEqual(Object.keys(dict), LANGS));
check("given English texts", () => {
  const en = dict.en;
  const given = {
    "app.title": "ZORV Varnolt – Remote support",
    "terms.p1": "This program lets an ZORV engineer see your screen and, only with your permission, control it.",
    "code.placeholder": "000 000 000",
    "error.refused.p":
      "That case and code cannot be used. Codes last only a few minutes – ask your engineer for a fresh one.",
    "closed.h": "The tool has closed.",
    "reason.empty.p": "Type the 9-digit code your engineer reads out, then try again.",
  };
  for (const [k, v] of Object.entries(given)) assert.equal(en[k], v, k);
});
for (const code of LANGS) {
  check(`${code}: keys in order`, () => assert.deepEqual(Object.keys(dict[code] || {}), KEYS));
  check(`${code}: texts`, () => {
    for (const key of KEYS) {
      const text = dict[code][key];
      assert.equal(typeof text, "string", `${key} is not a string`);
      assert.notEqual(text.trim(), "", `${key} is empty`);
      assert.equal(text, text.trim(), `${key} has white space around it`);
      // A translation may move a placeholder, but keeps each of the English text's exactly once.
      const holes = (text.match(PLACEHOLDER) || []).sort();
      assert.deepEqual(holes, [...new Set(holes)], `${key} repeats a placeholder: ${text}`);
      const english = (dict.en[key].match(PLACEHOLDER) || []).sort();
      assert.deepEqual(holes, english, `${key} changes the placeholders: ${text}`);
      if (code === "en" || SAME_EVERYWHERE.has(key)) continue;
      // The product and maker names are Latin letters; every translated text has words of its own script.
      assert.match(text, SCRIPT[code], `${key} is not written in ${code}'s script: ${text}`);
      assert.notEqual(text, dict.en[key], `${key} is left in English`);
      assert.doesNotMatch(text.replace(KEPT_LATIN, ""), /[A-Za-z]/, `${key} keeps English words: ${text}`);
    }
  });
}

if (failures) {
  console.error(`i18n: ${failures} check(s) failed`);
  process.exit(1);
}
console.log(`i18n: ${LANGS.length} languages x ${KEYS.length} keys ok`);
