// A byte-for-byte TCP forwarder for the namespace test: the development portal listens on its own
// loopback only (its certificate names 127.0.0.1), so the portal's namespace forwards its port on
// the private network to it, and the agent's and the engineer's namespaces forward a loopback port
// to that. TLS stays end to end between the client and the portal; the firewall sees only the
// forwarder's connection to the portal's address. With --via the connection goes through an HTTP
// proxy's CONNECT instead, as everything else the agent sends does in the proxy run.
//   node forward.mjs LISTEN_HOST:PORT TARGET_HOST:PORT [--via PROXY_HOST:PORT]
import { createConnection, createServer } from "node:net";

function hostPort(text) {
  const at = text.lastIndexOf(":");
  const port = Number(text.slice(at + 1));
  if (at <= 0 || !Number.isInteger(port) || port < 1 || port > 65535) throw new Error(`not HOST:PORT: ${text}`);
  return { host: text.slice(0, at), port };
}

const [listenArg, targetArg, viaFlag, viaArg] = process.argv.slice(2);
const listen = hostPort(listenArg);
const target = hostPort(targetArg);
const via = viaFlag === "--via" ? hostPort(viaArg) : null;

// Connects to the target, through the proxy when there is one; calls back with the socket once
// bytes may flow, or with an error.
function open(callback) {
  let called = false;
  const done = (err, s) => {
    if (called) return;
    called = true;
    callback(err, s);
  };
  if (!via) {
    const s = createConnection(target, () => done(null, s));
    s.once("error", done);
    return;
  }
  const s = createConnection(via, () => {
    s.write(`CONNECT ${target.host}:${target.port} HTTP/1.1\r\nHost: ${target.host}:${target.port}\r\n\r\n`);
  });
  s.once("error", done);
  let head = Buffer.alloc(0);
  const onData = (chunk) => {
    head = Buffer.concat([head, chunk]);
    const end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.length > 8192) done(new Error("the proxy's answer has no end"));
      return;
    }
    s.off("data", onData);
    const status = head.subarray(0, head.indexOf("\r\n")).toString();
    if (!/^HTTP\/1\.[01] 200 /.test(status)) return done(new Error(`the proxy answered ${status}`));
    const rest = head.subarray(end + 4);
    if (rest.length) s.unshift(rest);
    done(null, s);
  };
  s.on("data", onData);
}

const server = createServer((client) => {
  client.pause();
  client.on("error", () => {});
  open((err, upstream) => {
    if (err) {
      process.stderr.write(`forward: ${listenArg} -> ${targetArg}: ${err.message}\n`);
      client.destroy();
      return;
    }
    upstream.on("error", () => client.destroy());
    client.on("error", () => upstream.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
    client.resume();
  });
});
server.listen(listen.port, listen.host);
