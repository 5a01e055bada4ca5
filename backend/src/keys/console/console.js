// The key console: lists the device's SSH keys from the key service and
// sends an administrator's decisions back to it, from the same origin.
//
// No library and nothing from elsewhere: the page's policy allows script,
// style and connections to its own origin only.  Every text that comes from
// the service (key comments, user ids) goes into the page as text
// (textContent), never as markup, and with its hiding characters escaped and
// its length cut (shown()).  Key lines are read as the SSH server reads
// them, so the type, comment and fingerprint shown are those of the key that
// the server would admit.
//
// Requests go to location.origin + path: a page opened from a URL with
// credentials in it (user:password@host in its address) would otherwise make
// every relative URL carry them, and fetch() refuses such URLs.
"use strict";

(function () {
  const KEYS_EVERY_MS = 5000;    // the key list is reloaded this often
  const AUDIT_EVERY_MS = 30000;  // the audit records this often (and after each action)
  const AUDIT_LIMIT = 50;        // audit records asked for and shown

  // ---- SHA-256 (FIPS 180-4) ----------------------------------------------
  // Fingerprints are computed here rather than with crypto.subtle, which
  // browsers offer only to secure contexts: a device reached over plain HTTP
  // by another name than localhost is not one.

  const K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ];

  function rotr(x, n) {
    return (x >>> n) | (x << (32 - n));
  }

  // The 32-byte digest of `data` (a Uint8Array).
  function sha256(data) {
    const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    // The message, a 1 bit, zeros, and its length in bits as 64 bits big-endian.
    const padded = new Uint8Array(Math.ceil((data.length + 9) / 64) * 64);
    padded.set(data);
    padded[data.length] = 0x80;
    const view = new DataView(padded.buffer);
    view.setUint32(padded.length - 8, Math.floor(data.length / 0x20000000));
    view.setUint32(padded.length - 4, (data.length * 8) >>> 0);
    const w = new Uint32Array(64);
    for (let block = 0; block < padded.length; block += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getUint32(block + 4 * i);
      for (let i = 16; i < 64; i++) {
        const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;  // Uint32Array: taken modulo 2^32
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i++) {
        const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        hh = g;
        g = f;
        f = e;
        e = (d + t1) >>> 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) >>> 0;
      }
      [a, b, c, d, e, f, g, hh].forEach((v, i) => { h[i] = (h[i] + v) >>> 0; });
    }
    const out = new Uint8Array(32);
    const outView = new DataView(out.buffer);
    h.forEach((v, i) => outView.setUint32(4 * i, v));
    return out;
  }

  // ---- Keys ----------------------------------------------------------------
  // An authorized keys line is read as the SSH server reads it, exactly as
  // the service does (lib/sshkey/key_line.h, wire.h; keep the two alike):
  // leading spaces and tabs skipped; the type word up to the first space or
  // tab; after spaces and tabs, the base64 word up to the next space or tab,
  // decoded skipping " \t\n\v\f\r" anywhere in it; the rest after spaces and
  // tabs is the comment.  The line ends at its first NUL.  Splitting on any
  // other white space would show one key while the server admits another:
  // "ssh-ed25519 AAAA<VT>C3Nz...<key C> ssh-ed25519 <key A> alice" is key C.

  const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const isBlank = (c) => c === " " || c === "\t";
  const isSpace = (c) => c === " " || (c >= "\t" && c <= "\r");

  // The bytes of standard base64 with "=" padding, white space skipped
  // anywhere; null for a partial last group without padding, bits left
  // over under the padding, or any other character.
  function decodeBase64(text) {
    const out = [];
    let acc = 0;
    let state = 0;  // sextets in acc
    let i = 0;
    for (; i < text.length; i++) {
      const c = text[i];
      if (isSpace(c)) continue;
      if (c === "=") break;
      const v = B64.indexOf(c);
      if (v < 0) return null;
      acc = (acc << 6) | v;
      if (++state === 4) {
        out.push((acc >> 16) & 255, (acc >> 8) & 255, acc & 255);
        acc = 0;
        state = 0;
      }
    }
    if (i === text.length) return state === 0 ? Uint8Array.from(out) : null;
    // At the first "=": two sextets need "==", three need "=".
    if (state < 2) return null;
    i++;
    if (state === 2) {
      while (i < text.length && isSpace(text[i])) i++;
      if (i === text.length || text[i] !== "=") return null;
      i++;
    }
    for (; i < text.length; i++) if (!isSpace(text[i])) return null;
    if (state === 2) {
      if (acc & 0xf) return null;
      out.push((acc >> 4) & 255);
    } else {
      if (acc & 0x3) return null;
      out.push((acc >> 10) & 255, (acc >> 2) & 255);
    }
    return Uint8Array.from(out);
  }

  function toBase64(bytes) {
    let bin = "";
    bytes.forEach((b) => { bin += String.fromCharCode(b); });
    return btoa(bin);
  }

  function asText(bytes) {
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return text;
  }

  // The NIST curves: prime p, coefficient b (a is p - 3), order n.  Their
  // cofactor is 1, so every point on the curve but infinity has order n.
  const CURVES = {
    nistp256: {
      bytes: 32,
      p: BigInt("0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
      b: BigInt("0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"),
      n: BigInt("0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
    },
    nistp384: {
      bytes: 48,
      p: BigInt("0xfffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"),
      b: BigInt("0xb3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef"),
      n: BigInt("0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"),
    },
    nistp521: {
      bytes: 66,
      p: (BigInt(1) << BigInt(521)) - BigInt(1),
      b: BigInt("0x51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00"),
      n: BigInt("0x1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409"),
    },
  };

  const bigOf = (bytes) => (bytes.length ? BigInt("0x" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")) : BigInt(0));
  const bitLength = (v) => (v === BigInt(0) ? 0 : v.toString(2).length);

  // An uncompressed public point of `curve` that a peer may use: both
  // coordinates below p, on the curve, longer than half the order's bits and
  // below the order less one.
  function validPoint(curve, point) {
    const c = CURVES[curve];
    if (point.length !== 1 + 2 * c.bytes || point[0] !== 4) return false;
    const x = bigOf(point.subarray(1, 1 + c.bytes));
    const y = bigOf(point.subarray(1 + c.bytes));
    if (x >= c.p || y >= c.p) return false;
    const mod = (v) => ((v % c.p) + c.p) % c.p;
    if (mod(y * y) !== mod(x * x * x - BigInt(3) * x + c.b)) return false;
    const half = Math.floor(bitLength(c.n) / 2);
    if (bitLength(x) <= half || bitLength(y) <= half) return false;
    return x < c.n - BigInt(1) && y < c.n - BigInt(1);
  }

  // name on a line or in a blob: [kind, canonical name, curve]
  const KEY_TYPES = {
    "ssh-ed25519": ["ed25519", "ssh-ed25519", ""],
    "ssh-rsa": ["rsa", "ssh-rsa", ""],
    "rsa-sha2-256": ["rsa", "ssh-rsa", ""],
    "rsa-sha2-512": ["rsa", "ssh-rsa", ""],
    "ssh-dss": ["dss", "ssh-dss", ""],
    "ecdsa-sha2-nistp256": ["ecdsa", "ecdsa-sha2-nistp256", "nistp256"],
    "ecdsa-sha2-nistp384": ["ecdsa", "ecdsa-sha2-nistp384", "nistp384"],
    "ecdsa-sha2-nistp521": ["ecdsa", "ecdsa-sha2-nistp521", "nistp521"],
    "sk-ssh-ed25519@openssh.com": ["sk-ed25519", "sk-ssh-ed25519@openssh.com", ""],
    "sk-ecdsa-sha2-nistp256@openssh.com": ["sk-ecdsa", "sk-ecdsa-sha2-nistp256@openssh.com", "nistp256"],
    "webauthn-sk-ecdsa-sha2-nistp256@openssh.com": ["sk-ecdsa", "sk-ecdsa-sha2-nistp256@openssh.com", "nistp256"],
  };
  const MAX_BIGNUM_BYTES = 16384 / 8;

  // Reads the fields of the key wire format; each read is null when the
  // blob ends first.
  function reader(blob) {
    let at = 0;
    const r = {
      empty: () => at === blob.length,
      string() {
        if (blob.length - at < 4) return null;
        const n = new DataView(blob.buffer, blob.byteOffset + at, 4).getUint32(0);
        if (blob.length - at - 4 < n) return null;
        const s = blob.subarray(at + 4, at + 4 + n);
        at += 4 + n;
        return s;
      },
      // A text: a NUL is allowed only as its last byte, which is dropped.
      text() {
        const s = r.string();
        if (!s) return null;
        const nul = s.indexOf(0);
        if (nul >= 0 && nul + 1 < s.length) return null;
        return asText(nul >= 0 ? s.subarray(0, nul) : s);
      },
      // An unsigned integer's magnitude without leading zero bytes; null
      // when negative or oversized.
      mpint() {
        let s = r.string();
        if (!s) return null;
        if (s.length && s[0] & 0x80) return null;
        if (s.length > MAX_BIGNUM_BYTES + 1 || (s.length === MAX_BIGNUM_BYTES + 1 && s[0] !== 0)) return null;
        let i = 0;
        while (i < s.length && s[i] === 0) i++;
        return s.subarray(i);
      },
    };
    return r;
  }

  function bits(magnitude) {
    return magnitude.length ? (magnitude.length - 1) * 8 + magnitude[0].toString(2).length : 0;
  }

  // The canonical blob of the key in `blob`, which a line labelled `type`
  // carries: the key as its owner's client sends it, so that its digest
  // names the key and not its spelling; null when the blob is no key of
  // that type.
  function canonicalBlob(type, blob) {
    const label = KEY_TYPES[type];
    const r = reader(blob);
    const name = r.text();
    const own = name !== null && Object.hasOwn(KEY_TYPES, name) ? KEY_TYPES[name] : null;
    if (!label || !own || own[0] !== label[0] || own[2] !== label[2]) return null;
    const out = [];
    const put = (bytes) => {
      const n = bytes.length;
      out.push((n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255, ...bytes);
    };
    const putText = (text) => put(Array.from(text, (c) => c.charCodeAt(0)));
    const putMpint = (m) => put(m.length && m[0] & 0x80 ? [0, ...m] : m);
    putText(own[1]);
    switch (own[0]) {
      case "ed25519":
      case "sk-ed25519": {
        const pk = r.string();
        if (!pk || pk.length !== 32) return null;
        put(pk);
        break;
      }
      case "rsa": {
        const e = r.mpint();
        const n = e && r.mpint();
        if (!n || bits(n) < 1024) return null;
        putMpint(e);
        putMpint(n);
        break;
      }
      case "dss":
        for (let i = 0; i < 4; i++) {
          const v = r.mpint();
          if (!v) return null;
          putMpint(v);
        }
        break;
      default: {  // ECDSA, plain or sk
        const curve = r.text();
        const point = curve === own[2] ? r.string() : null;
        if (!point || !validPoint(own[2], point)) return null;
        putText(own[2]);
        put(point);
      }
    }
    if (own[0].startsWith("sk-")) {
      const application = r.text();
      if (application === null) return null;
      putText(application);
    }
    return r.empty() ? Uint8Array.from(out) : null;
  }

  // {type, comment, fingerprint} of the key the SSH server reads from the
  // line, or null when it reads none.  The fingerprint is the one
  // `ssh-keygen -lf` prints: "SHA256:" and the unpadded base64 of the
  // SHA-256 of the canonical blob.
  function describeKey(line) {
    const text = line.split("\0")[0];
    let i = 0;
    while (i < text.length && isBlank(text[i])) i++;
    const typeStart = i;
    while (i < text.length && !isBlank(text[i])) i++;
    const type = text.slice(typeStart, i);
    if (i === text.length || !Object.hasOwn(KEY_TYPES, type)) return null;
    while (i < text.length && isBlank(text[i])) i++;
    const blobStart = i;
    while (i < text.length && !isBlank(text[i])) i++;
    if (i === blobStart) return null;
    const blob = decodeBase64(text.slice(blobStart, i));
    const canonical = blob && canonicalBlob(type, blob);
    if (!canonical) return null;
    while (i < text.length && isBlank(text[i])) i++;
    return {
      type,
      comment: text.slice(i),
      fingerprint: "SHA256:" + toBase64(sha256(canonical)).replace(/=+$/, ""),
    };
  }

  // True when the trimmed line holds a character below U+0020 other than
  // tab, or U+007F: the service refuses to write such a line into the keys
  // file (add, review).
  function controlAt(line) {
    return line.search(/[\x00-\x08\x0a-\x1f\x7f]/);
  }

  // Whether the service removes the line on revoke (DELETE /admin/del): it
  // begins with "ssh-" and is one line.
  function removable(line) {
    return line.startsWith("ssh-") && !line.trim().includes("\n");
  }

  // ---- Shown text ------------------------------------------------------------
  // Texts from the service (comments, ids, lines) are shown with every
  // character that could hide, reorder or push away what stands beside them
  // written as a visible escape, as base::Visible does (lib/base/strings.h;
  // keep the two tables alike): "\xHH" below U+0080, "\u{HHHH}" above.

  const CONCEALING = [  // sorted [first, last] ranges
    [0x0000, 0x001f], [0x007f, 0x00a0], [0x00ad, 0x00ad], [0x034f, 0x034f], [0x0600, 0x0605],
    [0x061c, 0x061c], [0x06dd, 0x06dd], [0x070f, 0x070f], [0x0890, 0x0891], [0x08e2, 0x08e2],
    [0x115f, 0x1160], [0x1680, 0x1680], [0x17b4, 0x17b5], [0x180b, 0x180f], [0x2000, 0x200f],
    [0x2028, 0x202f], [0x205f, 0x206f], [0x2800, 0x2800], [0x3000, 0x3000], [0x3164, 0x3164],
    [0xd800, 0xf8ff], [0xfdd0, 0xfdef], [0xfe00, 0xfe0f], [0xfeff, 0xfeff], [0xffa0, 0xffa0],
    [0xfff0, 0xfffb], [0x110bd, 0x110bd], [0x110cd, 0x110cd], [0x13430, 0x1343f], [0x1bca0, 0x1bca3],
    [0x1d173, 0x1d17a], [0xe0000, 0xe0fff], [0xf0000, 0x10ffff],
  ];

  function concealing(cp) {
    if ((cp & 0xfffe) === 0xfffe) return true;  // the non-characters at the end of each plane
    for (const [first, last] of CONCEALING) {
      if (cp < first) return false;
      if (cp <= last) return true;
    }
    return false;
  }

  function visibleChar(ch) {
    const cp = ch.codePointAt(0);
    if (!concealing(cp)) return ch;
    const hex = cp.toString(16).toUpperCase();
    return cp < 0x80 ? "\\x" + hex.padStart(2, "0") : "\\u{" + hex.padStart(4, "0") + "}";
  }

  const CLIP = 120;  // characters shown of a comment, an id or a line

  // `text` made visible and cut to at most `max` characters (never inside
  // an escape), from its character `from` on; the full length is stated
  // when anything is left out.
  function shown(text, max = CLIP, from = 0) {
    const chars = Array.from(String(text));
    let out = from > 0 ? "…" : "";
    let i = from;
    for (; i < chars.length; i++) {
      const v = visibleChar(chars[i]);
      if (out.length + v.length > max) break;
      out += v;
    }
    if (from > 0 || i < chars.length) {
      out += `${i < chars.length ? "…" : ""} (${chars.length.toLocaleString("en-US")} characters)`;
    }
    return out;
  }

  // ---- Times ---------------------------------------------------------------

  // An RFC 3339 time as a local, readable date and time; the text itself
  // when it does not parse.  Date parsing is only sure of milliseconds, so
  // finer fractions are cut first.
  function localTime(text) {
    const d = new Date(String(text).replace(/(\.\d{3})\d+/, "$1"));
    if (isNaN(d.getTime())) return String(text);
    return d.toLocaleString(undefined, {
      year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
    });
  }

  // ---- Requests ------------------------------------------------------------

  // What a failed request means to the administrator.  `what` names the
  // request ("Loading the keys", "Granting the key", ...); `refused` says
  // why the service would refuse this request's content (400).
  function explain(what, status, refused) {
    switch (status) {
      case 0:
        return `${what} failed: the key service cannot be reached (network error). It is tried again shortly.`;
      case 400:
        return `${what} failed: the key service refused it (400). ${refused || "The request was not understood."}`;
      case 401:
        return `${what} failed: you are not an administrator of this device (401).`;
      case 403:
        return `${what} failed: the key service refused it as a request from another site (403). Open the console from the device's own address.`;
      case 404:
        return `${what} failed: the key service does not offer it (404).`;
      case 429:
      case 503:
        return `${what} failed: the key service is busy (${status}). Try again in a moment.`;
      case 500:
        return `${what} failed: the key service cannot reach the device's user manager or read its keys file (500). Try again later.`;
      default:
        return `${what} failed: the key service answered ${status}.`;
    }
  }

  // {status, text}: status 0 when the request itself failed.
  async function request(method, path, body) {
    const init = {method, cache: "no-store", credentials: "same-origin"};
    if (body !== undefined) {
      init.headers = {"Content-Type": "application/json"};
      init.body = JSON.stringify(body);
    }
    try {
      const res = await fetch(location.origin + path, init);
      return {status: res.status, text: await res.text()};
    } catch (e) {
      return {status: 0, text: String(e)};
    }
  }

  // ---- The page ------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A table cell with the column's name for the narrow layout, where rows
  // are shown as cards.  Explicit roles keep the table a table to assistive
  // technology when the cards' layout drops its display as one.
  function cell(label, content, className) {
    const td = el("td", className);
    td.setAttribute("role", "cell");
    td.dataset.label = label;
    if (content instanceof Node) td.append(content);
    else td.textContent = content;
    return td;
  }

  function showProblem(text) {
    $("notice").textContent = "";
    $("problem").textContent = text;
  }

  function showDone(text) {
    $("problem").textContent = "";
    $("notice").textContent = text;
  }

  const ACTIONS = {
    grant: {
      label: "Grant", method: "POST", path: "/admin/review", doing: "Granting the key", done: "Granted",
      title: "Grant this key?", tone: "primary",
      text: "The key will be able to log in to the device over SSH.",
      refused: "The key is no longer pending (another administrator may have rejected it), or it is not a valid SSH public key.",
    },
    reject: {
      label: "Reject", method: "POST", path: "/admin/reject", doing: "Rejecting the key", done: "Rejected",
      title: "Reject this application?", tone: "danger",
      text: "The application is dropped; the key cannot log in.",
      refused: "The request was not understood.",
    },
    revoke: {
      label: "Revoke", method: "DELETE", path: "/admin/del", doing: "Revoking the key", done: "Revoked",
      title: "Revoke this key?", tone: "danger",
      text: "The key is removed from the device's authorized keys and can no longer log in.",
      refused: "It is not a valid SSH public key, or the authorized keys file cannot be changed.",
    },
  };

  // Whether a listed record stands for a line of the authorized keys file
  // that has no record: the service lists those as granted to "unknown".
  function isUnrecorded(r) {
    return r.status === "grant" && r.uid === "unknown" && r.deviceId === "unknown";
  }

  // What the table shows of one listed record.  A line with control bytes
  // cannot be granted (the service refuses to write it); a line that the
  // service would not remove offers no Revoke.
  function describeRecord(r) {
    const key = String(r.publicKey || "");
    const unrecorded = isUnrecorded(r);
    const control = controlAt(key);
    let status, actions;
    if (unrecorded) {
      status = {text: "in the file, no record", className: "unrecorded"};
      actions = removable(key) ? ["revoke"] : [];
    } else if (r.status === "grant") {
      status = {text: "granted", className: "granted"};
      actions = removable(key) ? ["revoke"] : [];
    } else if (r.status === "pending") {
      status = {text: "pending", className: "pending"};
      actions = control < 0 ? ["grant", "reject"] : ["reject"];
    } else {
      status = {text: String(r.status), className: ""};
      actions = [];
    }
    const described = describeKey(key);
    return {
      key, status, actions, unrecorded, described,
      uid: String(r.uid), deviceId: String(r.deviceId),
      // A record made on the spot for a line without record has the time of
      // the listing, not of any addition.
      added: unrecorded ? "unknown" : localTime(r.addTime),
      addedRaw: unrecorded ? "" : String(r.addTime),
      fingerprint: described ? described.fingerprint : "none",
      // The line around its first control byte, which then shows as an escape.
      controls: control < 0 ? "" : shown(key, CLIP, Math.max(0, Array.from(key.slice(0, control)).length - 20)),
    };
  }

  // The key's type and comment (or the line, when it holds control bytes or
  // no key), made visible and cut, into `box`.
  function describeKeyInto(box, d) {
    if (d.controls) {
      box.append(el("span", "key-type bad",
        d.status.className === "pending" ? "control bytes: cannot be granted" : "control bytes"));
      box.append(el("span", "key-comment mono", d.controls));
    } else if (d.described) {
      box.append(el("span", "key-type", shown(d.described.type)));
      if (d.described.comment) box.append(el("span", "key-comment", shown(d.described.comment)));
    } else {
      box.append(el("span", "key-type bad", "unreadable"));
      box.append(el("span", "key-comment mono", shown(d.key)));
    }
    return box;
  }

  function renderKeys(list) {
    const tbody = $("keys").tBodies[0];
    const rows = list.map((r) => {
      const d = describeRecord(r);
      const tr = el("tr");
      tr.setAttribute("role", "row");
      tr.append(cell("Status", el("span", "badge " + d.status.className, d.status.text)));
      tr.append(cell("User", shown(d.uid)));
      tr.append(cell("Device", shown(d.deviceId)));
      if (d.addedRaw) {
        const t = el("time", "", d.added);
        t.dateTime = d.addedRaw;
        tr.append(cell("Added", t));
      } else {
        tr.append(cell("Added", d.added));
      }
      tr.append(cell("Key", describeKeyInto(el("div"), d)));
      tr.append(cell("Fingerprint", d.fingerprint, "mono fingerprint"));
      const buttons = el("div", "buttons");
      for (const name of d.actions) {
        const a = ACTIONS[name];
        const b = el("button", a.tone, a.label);
        b.type = "button";
        b.dataset.action = name;
        b.dataset.key = d.key;
        b.setAttribute("aria-label", `${a.label} the key ${d.fingerprint} of ${shown(d.uid)}`);
        b.addEventListener("click", () => act(name, d, b));
        buttons.append(b);
      }
      tr.append(cell("Actions", buttons, "actions"));
      return tr;
    });
    // A keyboard user's place survives the reload: the button that had the
    // focus is found again by its key and action.
    const focused = document.activeElement;
    const hadFocus = tbody.contains(focused) && focused.dataset.action
      ? {action: focused.dataset.action, key: focused.dataset.key} : null;
    tbody.replaceChildren(...rows);
    if (hadFocus) focusButton(hadFocus.action, hadFocus.key) || $("keys-title").focus();

    const counts = {pending: 0, grant: 0};
    list.forEach((r) => { if (r.status in counts) counts[r.status]++; });
    $("keys").hidden = list.length === 0;
    keysSummary = list.length === 0
      ? "No keys: none in the authorized keys file and no application pending."
      : `${list.length} ${list.length === 1 ? "key" : "keys"}: ${counts.pending} pending, ${counts.grant} granted.`;
  }

  function focusButton(action, key) {
    for (const b of $("keys").querySelectorAll("button[data-action]")) {
      if (b.dataset.action === action && b.dataset.key === key) {
        b.focus();
        return true;
      }
    }
    return false;
  }

  function renderAudit(records) {
    const tbody = $("audit").tBodies[0];
    tbody.replaceChildren(...records.map((r) => {
      const tr = el("tr");
      tr.setAttribute("role", "row");
      const t = el("time", "", localTime(r.time));
      t.dateTime = String(r.time);
      tr.append(cell("Time", t));
      tr.append(cell("Who", shown(r.uid)));
      tr.append(cell("Device", shown(r.deviceId)));
      tr.append(cell("Action", shown(r.action)));
      tr.append(cell("Fingerprint", r.fingerprint ? String(r.fingerprint) : "none", "mono fingerprint"));
      const ok = r.status >= 200 && r.status < 300;
      tr.append(cell("Answer", el("span", "badge " + (ok ? "granted" : "refused"), String(r.status))));
      return tr;
    }));
    $("audit").hidden = records.length === 0;
  }

  let lastKeys = null;   // the last listing's signature: an unchanged list is not redrawn
  let lastAudit = null;
  let keysSummary = "";

  async function loadKeys() {
    const r = await request("GET", "/admin/keys");
    if (r.status !== 200) {
      $("keys-state").textContent = explain("Loading the keys", r.status);
      return;
    }
    let list;
    try {
      list = JSON.parse(r.text) || [];
    } catch (e) {
      $("keys-state").textContent = "Loading the keys failed: the answer is not a key list.";
      return;
    }
    // A line without record is listed with the time of each listing; that
    // alone is no change worth a redraw (which would also move a mouse
    // user's target away under the pointer).
    const signature = JSON.stringify(list.map((k) => (isUnrecorded(k) ? {...k, addTime: ""} : k)));
    if (signature !== lastKeys) {
      lastKeys = signature;
      renderKeys(list);
    }
    $("keys-state").textContent = `${keysSummary} Updated ${new Date().toLocaleTimeString()}.`;
  }

  async function loadAudit() {
    const r = await request("GET", `/admin/audit?limit=${AUDIT_LIMIT}`);
    if (r.status !== 200) {
      $("audit-state").textContent = explain("Loading the audit trail", r.status);
      return;
    }
    let records;
    try {
      records = JSON.parse(r.text) || [];
    } catch (e) {
      $("audit-state").textContent = "Loading the audit trail failed: the answer is not a list of records.";
      return;
    }
    $("audit-state").textContent = records.length === 0
      ? "No changes recorded yet."
      : `The latest ${records.length} ${records.length === 1 ? "change" : "changes"}, newest first.`;
    if (r.text !== lastAudit) {
      lastAudit = r.text;
      renderAudit(records);
    }
  }

  // One reload at a time; a reload asked for meanwhile runs right after, so
  // that the list shown after an action is never older than the action.
  // `withAudit`: the audit records too, not only the keys.
  let loading = null;
  let again = false;
  let againAudit = false;
  let auditLoaded = 0;  // Date.now() of the last audit load asked for
  function reload(withAudit = true) {
    again = true;
    againAudit = againAudit || withAudit;
    if (loading) return loading;
    loading = (async () => {
      while (again) {
        const audit = againAudit;
        again = againAudit = false;
        if (audit) auditLoaded = Date.now();
        await Promise.all([loadKeys(), audit ? loadAudit() : null]);
      }
      loading = null;
    })();
    return loading;
  }

  // The periodic reload: the keys every KEYS_EVERY_MS, the audit records
  // less often; nothing while the page is hidden, everything once it is
  // shown again.
  function tick() {
    if (document.hidden) return;
    reload(Date.now() - auditLoaded >= AUDIT_EVERY_MS);
  }

  // ---- Confirmation --------------------------------------------------------

  // Asks to confirm `action` on the key `d`; resolves true when confirmed.
  // The fingerprint, user and device stand first, next to the buttons; the
  // key's type and comment come last, cut, so that no comment can push them
  // out of view.  The dialog is modal (the page behind it is inert), keeps
  // Tab within its buttons, closes with Escape as Cancel, and hands the
  // focus back to the button that opened it (or, when a reload replaced
  // that button, to its equal, else to the list's heading).
  function confirmAction(action, d, opener) {
    const a = ACTIONS[action];
    const dialog = $("confirm");
    $("confirm-title").textContent = a.title;
    $("confirm-text").textContent = a.text;
    $("confirm-fingerprint").textContent = d.described ? d.described.fingerprint : "none (unreadable: no SSH key)";
    $("confirm-user").textContent = d.unrecorded ? "unknown (no record)" : shown(d.uid);
    $("confirm-device").textContent = d.unrecorded ? "unknown (no record)" : shown(d.deviceId);
    $("confirm-key").replaceChildren(describeKeyInto(document.createDocumentFragment(), d));
    const ok = $("confirm-ok");
    ok.textContent = a.label;
    ok.className = a.tone;
    dialog.returnValue = "";
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        if (opener.isConnected) opener.focus();
        else if (!focusButton(action, d.key)) $("keys-title").focus();
        resolve(dialog.returnValue === "ok");
      }, {once: true});
      dialog.showModal();
      // The safe choice has the focus first.
      $("confirm-cancel").focus();
    });
  }

  function setUpDialog() {
    const dialog = $("confirm");
    $("confirm-cancel").addEventListener("click", () => dialog.close("cancel"));
    $("confirm-ok").addEventListener("click", () => dialog.close("ok"));
    dialog.addEventListener("keydown", (ev) => {
      if (ev.key !== "Tab") return;
      const stops = [$("confirm-cancel"), $("confirm-ok")];
      const i = stops.indexOf(document.activeElement);
      const next = ev.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : (i + 1) % stops.length;
      stops[next].focus();
      ev.preventDefault();
    });
  }

  // ---- Actions -------------------------------------------------------------

  async function act(action, d, button) {
    if (!(await confirmAction(action, d, button))) return;
    const a = ACTIONS[action];
    const r = await request(a.method, a.path, {publicKey: d.key});
    if (r.status === 200) {
      showDone(`${a.done}: ${d.described ? d.described.fingerprint : shown(d.key, 60)} (${shown(d.uid, 60)}).`);
    } else {
      showProblem(explain(a.doing, r.status, a.refused));
    }
    await reload();
  }

  async function add(ev) {
    ev.preventDefault();
    const field = $("add-key");
    const key = field.value.trim();
    if (!key) {
      showProblem("Adding the key failed: paste a public key first.");
      field.focus();
      return;
    }
    // The service takes any one line that begins with "ssh-" into the
    // authorized keys file; what the SSH server could not read as a key is
    // stopped here.
    const described = describeKey(key);
    const control = controlAt(key);
    if (control >= 0) {
      showProblem("Adding the key failed: this is not one SSH public key line: it holds the control character "
        + `${visibleChar(key[control])}, which the SSH server and other readers of the line read differently.`);
      field.focus();
      return;
    }
    if (!described) {
      showProblem("Adding the key failed: this is not one SSH public key line"
        + " (its type, its base64 blob, and a comment if any).");
      field.focus();
      return;
    }
    const r = await request("POST", "/admin/add", {publicKey: key});
    if (r.status === 200) {
      showDone(`Added: ${described.fingerprint}.`);
      field.value = "";
    } else {
      showProblem(explain("Adding the key", r.status,
        "It is not a valid SSH public key (one line: type, base64, comment), or the authorized keys file cannot be changed."));
    }
    await reload();
  }

  function start() {
    setUpDialog();
    $("add-form").addEventListener("submit", add);
    $("reload").addEventListener("click", () => reload());
    reload();
    setInterval(tick, KEYS_EVERY_MS);
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) reload();
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
