// A minimal TURN client for the namespace test (RFC 8656 with TCP allocations, RFC 6062): over TLS
// to a relay node it makes a TCP allocation with a time-limited credential minted from the node's
// secret, then asks for a permission towards each peer address given, and prints one line per peer:
//   permission 10.77.0.31: ok
//   permission 10.77.0.10: error 403 Forbidden IP
// Exits 0 when the allocation was made and every peer got an answer, whatever it was; the driver
// checks the answers.
//   node turn_probe.mjs RELAY_IP:PORT TLS_NAME CA_FILE SECRET_FILE PEER_IP...
import { createHash, createHmac, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { connect } from "node:tls";

const [relayArg, tlsName, caFile, secretFile, ...peers] = process.argv.slice(2);
const at = relayArg.lastIndexOf(":");
const relay = { host: relayArg.slice(0, at), port: Number(relayArg.slice(at + 1)) };
const secret = readFileSync(secretFile, "utf8").trim();

const COOKIE = 0x2112a442;
const ALLOCATE = 0x0003;
const CREATE_PERMISSION = 0x0008;
const ATTR = {
  USERNAME: 0x0006, MESSAGE_INTEGRITY: 0x0008, ERROR_CODE: 0x0009, XOR_PEER_ADDRESS: 0x0012,
  REALM: 0x0014, NONCE: 0x0015, XOR_RELAYED_ADDRESS: 0x0016, REQUESTED_TRANSPORT: 0x0019,
};

function attribute(type, value) {
  const padded = Buffer.alloc(4 + Math.ceil(value.length / 4) * 4);
  padded.writeUInt16BE(type, 0);
  padded.writeUInt16BE(value.length, 2);
  value.copy(padded, 4);
  return padded;
}

// A request of this type with these attributes, signed with the key when there is one.
function request(type, attrs, key) {
  const id = randomBytes(12);
  let body = Buffer.concat(attrs);
  const header = (length) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(type, 0);
    h.writeUInt16BE(length, 2);
    h.writeUInt32BE(COOKIE, 4);
    id.copy(h, 8);
    return h;
  };
  if (key) {
    // The HMAC covers the message up to the integrity attribute, its length already counting it.
    const mac = createHmac("sha1", key).update(Buffer.concat([header(body.length + 24), body])).digest();
    body = Buffer.concat([body, attribute(ATTR.MESSAGE_INTEGRITY, mac)]);
  }
  return Buffer.concat([header(body.length), body]);
}

function xorAddress(ip) {
  const v = Buffer.alloc(8);
  v.writeUInt8(0x01, 1);
  v.writeUInt16BE(0 ^ (COOKIE >>> 16), 2);
  const parts = ip.split(".").map(Number);
  v.writeUInt32BE((((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]) ^ COOKIE) >>> 0, 4);
  return v;
}

function parse(msg) {
  const out = { type: msg.readUInt16BE(0), attrs: new Map() };
  for (let i = 20; i + 4 <= msg.length;) {
    const type = msg.readUInt16BE(i);
    const length = msg.readUInt16BE(i + 2);
    out.attrs.set(type, msg.subarray(i + 4, i + 4 + length));
    i += 4 + Math.ceil(length / 4) * 4;
  }
  return out;
}

function errorOf(answer) {
  const e = answer.attrs.get(ATTR.ERROR_CODE);
  if (!e) return null;
  return `${(e[2] & 7) * 100 + e[3]} ${e.subarray(4).toString()}`;
}

const socket = connect({ host: relay.host, port: relay.port, servername: tlsName, ca: readFileSync(caFile) });
socket.setTimeout(10000, () => {
  console.error("turn_probe: no answer in time");
  process.exit(1);
});
socket.on("error", (e) => {
  console.error(`turn_probe: ${e.message}`);
  process.exit(1);
});

// STUN over a stream: each message is its 20-byte header and the length it gives.
let pending = Buffer.alloc(0);
const waiting = [];
socket.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 20 && pending.length >= 20 + pending.readUInt16BE(2)) {
    const size = 20 + pending.readUInt16BE(2);
    const msg = pending.subarray(0, size);
    pending = pending.subarray(size);
    waiting.shift()?.(parse(msg));
  }
});
const exchange = (msg) => new Promise((resolve) => {
  waiting.push(resolve);
  socket.write(msg);
});

socket.once("secureConnect", async () => {
  const tcp = attribute(ATTR.REQUESTED_TRANSPORT, Buffer.from([6, 0, 0, 0]));
  const challenge = await exchange(request(ALLOCATE, [tcp]));
  const realm = challenge.attrs.get(ATTR.REALM);
  const nonce = challenge.attrs.get(ATTR.NONCE);
  if (!realm || !nonce) {
    console.error(`turn_probe: no challenge: ${errorOf(challenge)}`);
    process.exit(1);
  }
  const username = `${Math.floor(Date.now() / 1000) + 300}:probe`;
  const password = createHmac("sha1", secret).update(username).digest("base64");
  const key = createHash("md5").update(`${username}:${realm}:${password}`).digest();
  const signed = (type, attrs) =>
    request(type, [...attrs, attribute(ATTR.USERNAME, Buffer.from(username)), attribute(ATTR.REALM, realm),
      attribute(ATTR.NONCE, nonce)], key);
  const allocated = await exchange(signed(ALLOCATE, [tcp]));
  if (allocated.type !== (ALLOCATE | 0x0100) || !allocated.attrs.has(ATTR.XOR_RELAYED_ADDRESS)) {
    console.error(`turn_probe: the allocation was refused: ${errorOf(allocated)}`);
    process.exit(1);
  }
  console.log("allocated");
  for (const peer of peers) {
    const answer = await exchange(signed(CREATE_PERMISSION, [attribute(ATTR.XOR_PEER_ADDRESS, xorAddress(peer))]));
    const granted = answer.type === (CREATE_PERMISSION | 0x0100);
    console.log(`permission ${peer}: ${granted ? "ok" : `error ${errorOf(answer)}`}`);
  }
  socket.end();
  process.exit(0);
});
