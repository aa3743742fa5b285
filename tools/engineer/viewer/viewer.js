// The engineer's live view: screen updates from the tool's socket painted on the canvas, and the
// pointer, wheel and keys over the canvas sent back. The agent decides whether input applies.
"use strict";
(() => {
  const token = new URLSearchParams(location.search).get("t") || "";
  const canvas = document.getElementById("screen");
  const ctx = canvas.getContext("2d");
  const pointerCanvas = document.getElementById("pointer");
  const pointerCtx = pointerCanvas.getContext("2d");
  // The customer's pointer: its shape on a canvas of its own, drawn over the picture where it is.
  const pointer = { shape: null, hotX: 0, hotY: 0, x: 0, y: 0, shown: false, drawn: null };
  const statusLine = document.getElementById("status");
  let frameWidth = 0;
  let frameHeight = 0;
  // The screen's size as the updates read so far set it (painting may lag behind reading).
  let screenWidth = 0;
  let screenHeight = 0;
  // One update's tiles paint at most this many screens: the agent's never overlap, and a few bytes
  // must not keep the page painting (a one-colour tile of any size takes 13).
  const MAX_PAINTED_SCREENS = 4;
  let painted = 0;
  let copied = 0;
  let ended = false;
  let painting = Promise.resolve();

  function setStatus(text) {
    statusLine.textContent = text;
  }

  function end(reason) {
    if (ended) return;
    ended = true;
    setStatus(`ended: ${reason}`);
  }

  // One update as the agent writes it (little-endian): version, flags, width, height, copy count,
  // tile count, then per copy its source x and y, width, height and destination x and y, then per
  // tile x, y, width, height and encoding: a JPEG (its length and bytes) or a palette (its colour
  // count less one and the colours as blue, green, red); then, when a palette tile has two colours
  // or more, the length of one zlib stream holding every such tile's index rows, and the stream.
  function readUpdate(buffer) {
    const view = new DataView(buffer);
    if (buffer.byteLength < 12 || view.getUint8(0) !== 3) throw new Error("not a screen update");
    const update = {
      full: (view.getUint8(1) & 1) !== 0,
      width: view.getUint16(2, true),
      height: view.getUint16(4, true),
      copies: [],
      tiles: [],
      indexBytes: 0,
      indexStream: null,
    };
    if (update.width === 0 || update.height === 0) throw new Error("empty screen");
    // An update that does not cover the whole frame is for the screen the page shows.
    if (!update.full && (update.width !== screenWidth || update.height !== screenHeight)) {
      throw new Error("update for another screen");
    }
    const copies = view.getUint16(6, true);
    const count = view.getUint32(8, true);
    const maxPainted = MAX_PAINTED_SCREENS * update.width * update.height;
    let paintedArea = 0;
    let at = 12;
    const need = (n) => {
      if (n > buffer.byteLength - at) throw new Error("screen update cut short");
    };
    const inside = (x, y, w, h) => w > 0 && h > 0 && x + w <= update.width && y + h <= update.height;
    for (let i = 0; i < copies; i++) {
      need(12);
      const [sx, sy, width, height, dx, dy] = [0, 2, 4, 6, 8, 10].map((o) => view.getUint16(at + o, true));
      if (!inside(sx, sy, width, height) || !inside(dx, dy, width, height)) throw new Error("copy outside the screen");
      update.copies.push({ sx, sy, width, height, dx, dy });
      at += 12;
    }
    for (let i = 0; i < count; i++) {
      need(9);
      const tile = {
        x: view.getUint16(at, true), y: view.getUint16(at + 2, true),
        width: view.getUint16(at + 4, true), height: view.getUint16(at + 6, true),
      };
      const encoding = view.getUint8(at + 8);
      at += 9;
      if (!inside(tile.x, tile.y, tile.width, tile.height)) throw new Error("tile outside the screen");
      paintedArea += tile.width * tile.height;
      if (paintedArea > maxPainted) throw new Error("tiles paint the screen too many times over");
      if (encoding === 0) {
        need(4);
        const length = view.getUint32(at, true);
        at += 4;
        need(length);
        tile.jpeg = new Blob([new Uint8Array(buffer, at, length)], { type: "image/jpeg" });
        at += length;
      } else if (encoding === 1) {
        need(1);
        const colours = view.getUint8(at) + 1;
        at += 1;
        need(3 * colours);
        tile.colours = new Uint8Array(buffer, at, 3 * colours);
        at += 3 * colours;
        tile.bits = colours === 1 ? 0 : colours === 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
        tile.rowBytes = Math.ceil((tile.width * tile.bits) / 8);
        tile.indexAt = update.indexBytes;
        update.indexBytes += tile.rowBytes * tile.height;
        if (update.indexBytes > 32 * 1024 * 1024) throw new Error("too many palette indices");
      } else {
        throw new Error("unknown tile encoding");
      }
      update.tiles.push(tile);
    }
    if (update.indexBytes > 0) {
      need(4);
      const length = view.getUint32(at, true);
      at += 4;
      need(length);
      update.indexStream = new Uint8Array(buffer, at, length);
      at += length;
    }
    if (at !== buffer.byteLength) throw new Error("bytes after the last tile");
    if (update.full) {
      screenWidth = update.width;
      screenHeight = update.height;
    }
    return update;
  }

  // The index stream inflated, never past the bytes the tiles need.
  async function inflate(stream, size) {
    const out = new Uint8Array(size);
    let have = 0;
    const reader = new Blob([stream]).stream().pipeThrough(new DecompressionStream("deflate")).getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value.length > size - have) {
        reader.cancel();
        throw new Error("palette indices longer than their tiles");
      }
      out.set(value, have);
      have += value.length;
    }
    if (have !== size) throw new Error("palette indices shorter than their tiles");
    return out;
  }

  // A palette tile's pixels, opaque.
  function paletteImage(tile, indices) {
    const image = new ImageData(tile.width, tile.height);
    const px = image.data;
    const mask = (1 << tile.bits) - 1;
    for (let y = 0; y < tile.height; y++) {
      const row = tile.indexAt + y * tile.rowBytes;
      for (let x = 0; x < tile.width; x++) {
        let index = 0;
        if (tile.bits > 0) {
          const bit = x * tile.bits;
          index = (indices[row + (bit >> 3)] >> (8 - tile.bits - (bit & 7))) & mask;
        }
        if (3 * index >= tile.colours.length) throw new Error("palette index out of range");
        const o = 4 * (y * tile.width + x);
        px[o] = tile.colours[3 * index + 2];
        px[o + 1] = tile.colours[3 * index + 1];
        px[o + 2] = tile.colours[3 * index];
        px[o + 3] = 255;
      }
    }
    return image;
  }

  // Tiles decode side by side. The copies move what the canvas shows (a scrolled view) in their
  // order, then the tiles are painted in theirs. A canvas drawn onto itself reads its whole source
  // before writing, so a copy onto an overlapping place comes out right; pixels are copied one for
  // one, never smoothed.
  async function paint(update) {
    const indices = update.indexStream ? inflate(update.indexStream, update.indexBytes) : Promise.resolve(null);
    const [bitmaps, rows] = await Promise.all([
      Promise.all(update.tiles.map((t) => (t.jpeg ? createImageBitmap(t.jpeg) : null))),
      indices,
    ]);
    if (update.width !== frameWidth || update.height !== frameHeight) {
      frameWidth = update.width;
      frameHeight = update.height;
      canvas.width = frameWidth;
      canvas.height = frameHeight;
      pointerCanvas.width = frameWidth;
      pointerCanvas.height = frameHeight;
      pointer.drawn = null;
      drawPointer();
    }
    ctx.imageSmoothingEnabled = false;
    for (const c of update.copies) {
      ctx.drawImage(canvas, c.sx, c.sy, c.width, c.height, c.dx, c.dy, c.width, c.height);
    }
    copied += update.copies.length;
    update.tiles.forEach((t, i) => {
      if (bitmaps[i]) {
        ctx.drawImage(bitmaps[i], t.x, t.y, t.width, t.height);
        bitmaps[i].close();
      } else if (t.bits === 0) {
        // One colour: filled, with no pixels made for it.
        ctx.fillStyle = `rgb(${t.colours[2]}, ${t.colours[1]}, ${t.colours[0]})`;
        ctx.fillRect(t.x, t.y, t.width, t.height);
      } else {
        ctx.putImageData(paletteImage(t, rows), t.x, t.y);
      }
    });
    painted += 1;
    canvas.dataset.copies = String(copied);
    canvas.dataset.updates = String(painted);
  }

  // Clears where the pointer was and draws it where it is now, if it shows.
  function drawPointer() {
    if (pointer.drawn) pointerCtx.clearRect(...pointer.drawn);
    pointer.drawn = null;
    if (!pointer.shown || !pointer.shape) return;
    const at = [pointer.x - pointer.hotX, pointer.y - pointer.hotY, pointer.shape.width, pointer.shape.height];
    pointerCtx.drawImage(pointer.shape, at[0], at[1]);
    pointer.drawn = at;
    pointerCanvas.dataset.x = String(pointer.x);
    pointerCanvas.dataset.y = String(pointer.y);
  }

  function pointerNote(note) {
    if (note.type === "pointer-shape") {
      const w = Number(note.width);
      const h = Number(note.height);
      if (!(w >= 1 && w <= 256 && h >= 1 && h <= 256)) return;
      const bytes = Uint8ClampedArray.from(atob(String(note.rgba)), (c) => c.charCodeAt(0));
      if (bytes.length !== w * h * 4) return;
      const shape = document.createElement("canvas");
      shape.width = w;
      shape.height = h;
      shape.getContext("2d").putImageData(new ImageData(bytes, w, h), 0, 0);
      pointer.shape = shape;
      pointer.hotX = Number(note.hotX) || 0;
      pointer.hotY = Number(note.hotY) || 0;
    } else {
      pointer.x = Number(note.x) || 0;
      pointer.y = Number(note.y) || 0;
      pointer.shown = note.shown === true;
    }
    drawPointer();
  }

  const socket = new WebSocket(`ws://${location.host}/socket?t=${encodeURIComponent(token)}`);
  socket.binaryType = "arraybuffer";
  socket.addEventListener("message", (event) => {
    if (typeof event.data === "string") {
      let note;
      try {
        note = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (note.type === "live" && !ended) setStatus("live");
      if (note.type === "pointer" || note.type === "pointer-shape") pointerNote(note);
      if (note.type === "ended") end(String(note.reason || "the session ended"));
      return;
    }
    let update;
    try {
      update = readUpdate(event.data);
    } catch (e) {
      end(e.message);
      socket.close();
      return;
    }
    painting = painting.then(() => paint(update)).catch((e) => {
      end(`cannot show the screen (${e.message})`);
      socket.close();
    });
  });
  socket.addEventListener("close", () => end("connection closed"));

  function send(message) {
    if (!ended && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  // Where on the frame the pointer is: the canvas may be drawn smaller than the frame.
  function framePoint(event) {
    const box = canvas.getBoundingClientRect();
    if (frameWidth === 0 || box.width <= 0 || box.height <= 0) return null;
    const clamp = (v, max) => Math.min(Math.max(v, 0), max - 1);
    return {
      x: clamp(Math.floor(((event.clientX - box.left) * frameWidth) / box.width), frameWidth),
      y: clamp(Math.floor(((event.clientY - box.top) * frameHeight) / box.height), frameHeight),
    };
  }

  function move(event) {
    const p = framePoint(event);
    if (p) send({ type: "move", x: p.x, y: p.y });
  }

  // DOM button numbers: left, middle, right, back, forward.
  const BUTTONS = [1, 2, 3, 4, 5];
  function button(event, down) {
    const b = BUTTONS[event.button];
    if (b === undefined) return;
    event.preventDefault();
    move(event);
    send({ type: "button", button: b, down });
  }

  canvas.addEventListener("pointermove", move);
  canvas.addEventListener("pointerdown", (event) => {
    canvas.focus();
    canvas.setPointerCapture(event.pointerId);
    button(event, true);
  });
  canvas.addEventListener("pointerup", (event) => button(event, false));
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());

  // In 1/120 of a notch: up (away from the user) and right positive; a browser's 100 pixels are one notch.
  const clampWheel = (v) => Math.max(-32768, Math.min(32767, Math.round(v)));
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const scale = event.deltaMode === 0 ? 1.2 : event.deltaMode === 1 ? 40 : 360;
    const dx = clampWheel(event.deltaX * scale);
    const dy = clampWheel(-event.deltaY * scale);
    if (dx !== 0 || dy !== 0) send({ type: "wheel", dx, dy });
  }, { passive: false });

  // Keys by where they sit (KeyboardEvent.code); the tool sends the ones it knows. Keys still held
  // when the canvas loses focus are released, so none stays down on the customer's computer.
  const held = new Set();
  canvas.addEventListener("keydown", (event) => {
    if (!event.code) return;
    event.preventDefault();
    held.add(event.code);
    send({ type: "key", code: event.code, down: true });
  });
  canvas.addEventListener("keyup", (event) => {
    if (!event.code) return;
    event.preventDefault();
    held.delete(event.code);
    send({ type: "key", code: event.code, down: false });
  });
  canvas.addEventListener("blur", () => {
    for (const code of held) send({ type: "key", code, down: false });
    held.clear();
  });
})();
